#include "host/job_journal.h"

#include "contracts/job.h"
#include "contracts/job_event_manager.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

Job_Journal::Job_Journal() : _fd(-1) {}

Job_Journal::~Job_Journal()
{
  stop();
  if (_fd >= 0)
    ::close(_fd);
}

bool Job_Journal::open(const std::string& path, std::string& error)
{
  if (path.empty())
    return true;
  _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (_fd < 0)
    {
      error = "cannot open journal " + path + ": " + std::strerror(errno);
      return false;
    }
  return true;
}

void Job_Journal::start()
{
  if (_thread.joinable())
    return;
  Job_Event_Manager::instance()->open();
  _thread = std::thread([this] { run(); });
}

void Job_Journal::stop()
{
  if (!_thread.joinable())
    return;
  Job_Event_Manager::instance()->close();
  _thread.join();
}

std::string Job_Journal::line(const Job_Event& ev)
{
  nlohmann::json j = nlohmann::json::parse(ev.to_json(), nullptr, false);
  if (!j.is_object())
    j = nlohmann::json::object();
  j.erase("kind");
  j["event"] = ev.kind();
  j["id"] = ev.definition().id();
  j["state"] = static_cast<int>(ev.state());
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Job_Journal::run()
{
  Job_Event_Manager* queue = Job_Event_Manager::instance();
  for (;;)
    {
      std::unique_ptr<Job_Event> ev = queue->dequeue(nullptr);
      if (!ev)
        break;   // closed
      write_event(*ev);
    }
  // Events queued before the close still belong in the journal.
  std::vector<std::unique_ptr<Job_Event>> rest = queue->drain();
  for (const auto& ev : rest)
    write_event(*ev);
}

void Job_Journal::write_event(const Job_Event& ev)
{
  if (_fd < 0)
    return;
  try
    {
      std::string text = line(ev);
      text += '\n';
      // One write per line on an O_APPEND descriptor: a reader never sees
      // two events mixed.
      const char* p = text.data();
      size_t n = text.size();
      while (n > 0)
        {
          ssize_t w = ::write(_fd, p, n);
          if (w < 0 && errno == EINTR)
            continue;
          if (w <= 0)
            {
              int err = errno;
              ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write job event %C of %C to the journal: %C\n"), ev.kind(),
                         ev.definition().id().c_str(), std::strerror(err)));
              return;
            }
          p += w;
          n -= static_cast<size_t>(w);
        }
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to journal job event %C: %C\n"), ev.kind(), e.what()));
    }
}
