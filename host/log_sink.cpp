#include "host/log_sink.h"

#include "runtime/owned_files.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Priority.h>
#include <ace/Log_Record.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

namespace {

// Async-signal-safe: also called from the fatal-signal handler.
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

// The calling thread's id, asked of the kernel once per thread (and again
// in a forked child, whose thread has another).
thread_local long cached_tid = 0;

void forget_tid_after_fork()
{
  cached_tid = 0;
}

long thread_id()
{
  if (cached_tid == 0)
    {
      static const int registered = pthread_atfork(nullptr, nullptr, forget_tid_after_fork);
      (void)registered;
      cached_tid = static_cast<long>(::syscall(SYS_gettid));
    }
  return cached_tid;
}

const int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
const size_t FATAL_COUNT = sizeof FATAL_SIGNALS / sizeof FATAL_SIGNALS[0];

// The installed sink, for the fatal-signal handler and exit().
std::atomic<Log_Sink*> installed_sink{nullptr};
struct sigaction previous_actions[FATAL_COUNT];

void flush_at_exit()
{
  Log_Sink* sink = installed_sink.load();
  if (sink != nullptr)
    sink->flush();
}

const unsigned long AT_LEAST_ERROR = LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY;
const unsigned long AT_LEAST_WARNING = AT_LEAST_ERROR | LM_WARNING | LM_STARTUP;
const unsigned long AT_LEAST_INFO = AT_LEAST_WARNING | LM_INFO | LM_NOTICE;
const unsigned long AT_LEAST_DEBUG = AT_LEAST_INFO | LM_DEBUG;
const unsigned long AT_LEAST_TRACE = AT_LEAST_DEBUG | LM_TRACE;

}  // namespace

Log_Sink::Log_Sink()
    : _fd(STDERR_FILENO), _own_fd(false), _installed(false), _stopping(false), _mask(AT_LEAST_TRACE), _used(0), _buffer()
{
}

Log_Sink::~Log_Sink()
{
  uninstall();
}

bool Log_Sink::priority_mask(const std::string& level, unsigned long& mask)
{
  if (level == "trace")
    mask = AT_LEAST_TRACE;
  else if (level == "debug")
    mask = AT_LEAST_DEBUG;
  else if (level == "info")
    mask = AT_LEAST_INFO;
  else if (level == "warning")
    mask = AT_LEAST_WARNING;
  else if (level == "error")
    mask = AT_LEAST_ERROR;
  else
    return false;
  return true;
}

bool Log_Sink::install(const std::string& path, const std::string& level, std::string& error, bool owned)
{
  unsigned long mask = 0;
  if (!priority_mask(level, mask))
    {
      error = "unknown log level '" + level + "'";
      return false;
    }
  if (installed_sink.load() != nullptr)
    {
      error = "a log sink is installed already";
      return false;
    }
  int fd = STDERR_FILENO;
  if (!path.empty())
    {
      const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
      std::string why;
      fd = owned ? open_owned_file(path.c_str(), flags, 0640, &why) : ::open(path.c_str(), flags, 0640);
      if (fd < 0)
        {
          error = "cannot open log file " + path + ": " + (why.empty() ? std::string(std::strerror(errno)) : why);
          return false;
        }
    }
  try
    {
      std::lock_guard<std::mutex> guard(_lock);
      _fd = fd;
      _own_fd = !path.empty();
      _stopping = false;
      _flusher = std::thread(&Log_Sink::flusher, this);
    }
  catch (const std::exception& e)
    {
      error = std::string("cannot start the log flusher: ") + e.what();
      if (!path.empty())
        ::close(fd);
      _fd = STDERR_FILENO;
      _own_fd = false;
      return false;
    }
  // Below the level ACE drops a message before formatting it (unless a
  // thread enabled it for itself: log() drops it then).
  _mask.store(mask);
  ACE_LOG_MSG->priority_mask(mask, ACE_Log_Msg::PROCESS);
  ACE_Log_Msg::msg_backend(this);
  ACE_LOG_MSG->open(ACE_TEXT("standby-host"), ACE_Log_Msg::CUSTOM);
  ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  _installed = true;
  installed_sink.store(this);
  catch_fatal_signals();
  static bool at_exit_registered = false;
  if (!at_exit_registered)
    at_exit_registered = std::atexit(flush_at_exit) == 0;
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
  {
    std::lock_guard<std::mutex> guard(_lock);
    _stopping = true;
    _wake.notify_all();
  }
  if (_flusher.joinable())
    _flusher.join();
  if (installed_sink.load() == this)
    {
      release_fatal_signals();
      installed_sink.store(nullptr);
    }
  std::lock_guard<std::mutex> guard(_lock);
  write_buffer_i();
  if (_own_fd)
    ::close(_fd);
  _fd = STDERR_FILENO;
  _own_fd = false;
}

void Log_Sink::flush()
{
  std::lock_guard<std::mutex> guard(_lock);
  write_buffer_i();
}

void Log_Sink::write_buffer_i()
{
  const size_t used = _used.load(std::memory_order_relaxed);
  if (used == 0)
    return;
  write_all(_fd, _buffer, used);
  _used.store(0, std::memory_order_release);
}

// Writes the buffer a short while after it stopped being empty, so that
// lines below error level wait at most about FLUSH_INTERVAL_MS.
void Log_Sink::flusher()
{
  std::unique_lock<std::mutex> guard(_lock);
  while (!_stopping)
    {
      if (_used.load(std::memory_order_relaxed) == 0)
        {
          _wake.wait(guard);
          continue;
        }
      _wake.wait_for(guard, std::chrono::milliseconds(FLUSH_INTERVAL_MS));
      write_buffer_i();
    }
}

void Log_Sink::catch_fatal_signals()
{
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = &Log_Sink::on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < FATAL_COUNT; ++i)
    ::sigaction(FATAL_SIGNALS[i], &action, &previous_actions[i]);
}

void Log_Sink::release_fatal_signals()
{
  for (size_t i = 0; i < FATAL_COUNT; ++i)
    ::sigaction(FATAL_SIGNALS[i], &previous_actions[i], nullptr);
}

// The lines buffered before a crash are what explains it: write them (the
// crashing thread may hold the lock, so without it), then let the signal do
// what it did before, to its own handler or the default action.
void Log_Sink::on_fatal_signal(int sig, siginfo_t* info, void*)
{
  const int saved = errno;
  Log_Sink* sink = installed_sink.exchange(nullptr);
  if (sink != nullptr)
    write_all(sink->_fd, sink->_buffer, sink->_used.exchange(0));
  for (size_t i = 0; i < FATAL_COUNT; ++i)
    if (FATAL_SIGNALS[i] == sig)
      ::sigaction(sig, &previous_actions[i], nullptr);
  errno = saved;
  // A fault returns to the faulting instruction and meets the earlier action
  // there; a signal that was sent must be sent again.
  if (info == nullptr || info->si_code <= 0)
    ::raise(sig);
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
  if (text == nullptr || (record.type() & _mask.load(std::memory_order_relaxed)) == 0)
    return 0;
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // The date and time of day change once a second, a thread's id never: a
  // start-up logs thousands of lines a second from one thread.
  thread_local time_t second = -1;
  thread_local char date[64];
  if (ts.tv_sec != second)
    {
      struct tm tm;
      ::gmtime_r(&ts.tv_sec, &tm);
      std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      second = ts.tv_sec;
    }
  char head[128];
  int n = std::snprintf(head, sizeof head, "%s.%03ld %-9s [%ld] ", date, ts.tv_nsec / 1000000L,
                        ACE_Log_Record::priority_name(static_cast<ACE_Log_Priority>(record.type())), thread_id());
  if (n < 0)
    n = 0;
  const size_t head_len = static_cast<size_t>(n) < sizeof head ? static_cast<size_t>(n) : sizeof head - 1;
  const size_t text_len = std::strlen(text);
  const bool newline = text_len == 0 || text[text_len - 1] != '\n';
  const size_t line_len = head_len + text_len + (newline ? 1 : 0);
  const bool urgent = (record.type() & AT_LEAST_ERROR) != 0;

  std::lock_guard<std::mutex> guard(_lock);
  size_t used = _used.load(std::memory_order_relaxed);
  if (line_len > BUFFER_SIZE - used)
    {
      write_buffer_i();
      used = 0;
    }
  if (line_len > BUFFER_SIZE)
    {
      write_all(_fd, head, head_len);
      write_all(_fd, text, text_len);
      if (newline)
        write_all(_fd, "\n", 1);
      return 0;
    }
  std::memcpy(_buffer + used, head, head_len);
  std::memcpy(_buffer + used + head_len, text, text_len);
  if (newline)
    _buffer[used + head_len + text_len] = '\n';
  // Published after the bytes, for the fatal-signal handler.
  _used.store(used + line_len, std::memory_order_release);
  if (urgent)
    write_buffer_i();
  else if (used == 0)
    _wake.notify_all();
  return 0;
}
