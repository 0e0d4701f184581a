#include "host/log_sink.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Priority.h>
#include <ace/Log_Record.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

namespace {

void write_all(int fd, const char* p, size_t n)
{
  while (n > 0)
    {
      ssize_t w = ::write(fd, p, n);
      if (w < 0)
        {
          if (errno == EINTR)
            continue;
          return;   // nowhere left to report a failing log
        }
      p += w;
      n -= static_cast<size_t>(w);
    }
}

}  // namespace

Log_Sink::Log_Sink() : _fd(STDERR_FILENO), _own_fd(false), _installed(false) {}

Log_Sink::~Log_Sink()
{
  uninstall();
}

bool Log_Sink::install(const std::string& path, std::string& error)
{
  int fd = STDERR_FILENO;
  if (!path.empty())
    {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      if (fd < 0)
        {
          error = "cannot open log file " + path + ": " + std::strerror(errno);
          return false;
        }
    }
  {
    std::lock_guard<std::mutex> guard(_lock);
    _fd = fd;
    _own_fd = !path.empty();
  }
  ACE_Log_Msg::msg_backend(this);
  ACE_LOG_MSG->open(ACE_TEXT("standby-host"), ACE_Log_Msg::CUSTOM);
  ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  _installed = true;
  return true;
}

void Log_Sink::uninstall()
{
  if (_installed)
    {
      ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
      ACE_LOG_MSG->clr_flags(ACE_Log_Msg::CUSTOM);
      // Once msg_backend() returns no thread is inside log() (both take
      // ACE's logging lock).
      ACE_Log_Msg::msg_backend(nullptr);
      _installed = false;
    }
  std::lock_guard<std::mutex> guard(_lock);
  if (_own_fd)
    ::close(_fd);
  _fd = STDERR_FILENO;
  _own_fd = false;
}

int Log_Sink::open(const ACE_TCHAR*)
{
  return 0;
}

int Log_Sink::reset()
{
  return 0;
}

int Log_Sink::close()
{
  return 0;
}

ssize_t Log_Sink::log(ACE_Log_Record& record)
{
  const ACE_TCHAR* text = record.msg_data();
  if (text == nullptr)
    return 0;
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::gmtime_r(&ts.tv_sec, &tm);
  char head[96];
  int n = std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %-9s [%ld] ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000L,
                        ACE_Log_Record::priority_name(static_cast<ACE_Log_Priority>(record.type())),
                        static_cast<long>(::syscall(SYS_gettid)));
  if (n < 0)
    n = 0;
  try
    {
      std::string line(head, static_cast<size_t>(n) < sizeof head ? static_cast<size_t>(n) : sizeof head - 1);
      line += text;
      if (line.empty() || line.back() != '\n')
        line += '\n';
      std::lock_guard<std::mutex> guard(_lock);
      write_all(_fd, line.data(), line.size());
    }
  catch (const std::exception&)
    {
      // Out of memory: the message is lost, the logging thread goes on.
    }
  return 0;
}
