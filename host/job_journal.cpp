#include "host/job_journal.h"

#include "runtime/owned_files.h"

#include "contracts/job.h"
#include "contracts/job_event_manager.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

Job_Journal::Job_Journal() : _fd(-1) {}

Job_Journal::~Job_Journal()
{
  // The consumer may still be writing to the descriptor, so it is joined before the close.
  stop();
  if (_fd >= 0)
    ::close(_fd);
}

bool Job_Journal::open(const std::string& path, std::string& error, bool owned)
{
  if (path.empty())
    return true;
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  std::string why;
  _fd = owned ? open_owned_file(path.c_str(), flags, 0640, &why) : ::open(path.c_str(), flags, 0640);
  if (_fd < 0)
    {
      error = "cannot open journal " + path + ": " + (why.empty() ? std::string(std::strerror(errno)) : why);
      return false;
    }
  return true;
}

void Job_Journal::start()
{
  // Assigning to a std::thread that is still joinable would terminate the process.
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
  // With exceptions off, bad text yields a discarded value, which is no object; the event then
  // still gets a line with its event, id and state.
  nlohmann::json j = nlohmann::json::parse(ev.to_json(), nullptr, false);
  if (!j.is_object())
    j = nlohmann::json::object();
  j.erase("kind");
  j["event"] = ev.kind();
  j["id"] = ev.definition().id();
  j["state"] = static_cast<int>(ev.state());
  // Invalid UTF-8 is replaced instead of making dump() throw.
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

namespace {

std::string now_text()
{
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
    std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

}  // namespace

const size_t Job_Journal::RING_SIZE;

void Job_Journal::keep_event(const Job_Event& ev)
{
  try
    {
      nlohmann::json j = nlohmann::json::parse(line(ev), nullptr, false);
      if (!j.is_object())
        return;
      j["time"] = now_text();
      {
        std::lock_guard<std::mutex> guard(_ring_lock);
        // Numbered and pushed under one lock, as events() computes ring positions from consecutive
        // numbers.
        j["seq"] = _next_seq++;
        _ring.push_back(std::move(j));
        if (_ring.size() > RING_SIZE)
          _ring.pop_front();
      }
      _ring_grew.notify_all();
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to keep job event %C: %C\n"), ev.kind(), e.what()));
    }
}

Job_Journal::Page Job_Journal::events(unsigned long long cursor, const std::string& id,
                                      std::chrono::milliseconds timeout, size_t limit)
{
  Page page;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> guard(_ring_lock);
  // With _next_seq at 5, cursor 4 means all read and waits, while 5 or more starts again from the
  // oldest.
  if (cursor >= _next_seq)
    cursor = 0;
  for (;;)
    {
      const unsigned long long first = _next_seq - _ring.size();
      // For example, with _next_seq 10051 and a full ring, first is 51; cursor 20 adds 30 to
      // missed (21 to 50) and moves to 50.
      if (cursor + 1 < first)
        {
          page.missed += first - cursor - 1;
          cursor = first - 1;
        }
      for (size_t i = static_cast<size_t>(cursor + 1 - first); i < _ring.size() && page.events.size() < limit; ++i)
        {
          const nlohmann::json& e = _ring[i];
          // Moves past events of other ids too, so they are not scanned again.
          cursor = e.at("seq").get<unsigned long long>();
          if (id.empty() || e.value("id", std::string()) == id)
            page.events.push_back(e);
        }
      if (!page.events.empty() || _released)
        break;
      // At the deadline, events that came in since the scan still get one more pass; any other
      // wake-up simply scans again.
      if (_ring_grew.wait_until(guard, deadline) == std::cv_status::timeout &&
          _next_seq - 1 <= cursor)
        break;
    }
  page.cursor = cursor;
  return page;
}

unsigned long long Job_Journal::latest()
{
  std::lock_guard<std::mutex> guard(_ring_lock);
  // 0 before the first event, which events() takes as the oldest kept.
  return _next_seq - 1;
}

Job_Journal::Mark Job_Journal::mark()
{
  std::lock_guard<std::mutex> guard(_ring_lock);
  Mark m;
  m.seq = _next_seq - 1;
  m.pokes = _pokes;
  m.released = _released;
  return m;
}

void Job_Journal::poke()
{
  {
    std::lock_guard<std::mutex> guard(_ring_lock);
    ++_pokes;
  }
  _ring_grew.notify_all();
}

void Job_Journal::wait_change(const Mark& since, std::chrono::steady_clock::time_point until)
{
  std::unique_lock<std::mutex> guard(_ring_lock);
  _ring_grew.wait_until(guard, until, [&] {
    return _next_seq - 1 != since.seq || _pokes != since.pokes || _released != since.released;
  });
}

void Job_Journal::release_waiters()
{
  {
    // Set under the lock, so a reader cannot miss it between testing the flag and starting to
    // wait.
    std::lock_guard<std::mutex> guard(_ring_lock);
    _released = true;
  }
  _ring_grew.notify_all();
}

void Job_Journal::write_event(const Job_Event& ev)
{
  // The ring comes first, so readers get the event even with no file or a failing write.
  keep_event(ev);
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
          // A signal interrupted the write before any byte went out, so the same bytes are tried
          // again.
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
