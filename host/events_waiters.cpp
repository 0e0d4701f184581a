/*
 * Serves many waiting calls from a single thread. keep() queues a call under the lock and pokes
 * the journal; run() moves the queue into a list of its own, reads the journal for each call,
 * finishes those that are due and sleeps until the journal changes or the nearest deadline comes.
 * stop() sets a flag, wakes and joins the thread, then answers whatever is left in the queue.
 */
#include "host/events_waiters.h"

#include "host/job_journal.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <exception>
#include <utility>

const size_t Events_Waiters::MAX_WAITS;

Events_Waiters::Events_Waiters(Job_Journal& journal, Answer answer) : _journal(journal), _answer(std::move(answer))
{
}

Events_Waiters::~Events_Waiters()
{
  stop();
}

bool Events_Waiters::keep(Wait w)
{
  {
    std::lock_guard<std::mutex> guard(_lock);
    // Calls already taken by the thread count too: 4000 being served and 96 queued make 4096, so
    // the next is refused.
    if (_stopped || _waits.size() + _serving >= MAX_WAITS)
      return false;
    try
      {
        // The thread is started before the call is queued, so if it cannot start, nothing is left
        // in a queue that no one serves.
        if (!_thread.joinable())
          _thread = std::thread([this] { run(); });
        _waits.push_back(std::move(w));
      }
    catch (const std::exception& e)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("standby.events: cannot keep a wait: %C\n"), e.what()));
        return false;
      }
  }
  // Wakes the thread to take the call; otherwise it could sleep past a deadline earlier than those
  // it knows.
  _journal.poke();
  return true;
}

size_t Events_Waiters::kept()
{
  std::lock_guard<std::mutex> guard(_lock);
  return _waits.size() + _serving;
}

void Events_Waiters::stop()
{
  std::thread t;
  {
    std::lock_guard<std::mutex> guard(_lock);
    _stopped = true;
    // Taken out under the lock but joined outside it, since run() needs the lock to finish. A
    // second stop() finds no thread to join.
    t.swap(_thread);
  }
  _journal.poke();
  if (t.joinable())
    t.join();
  // Kept after the server left (none: keep() refuses once stopped).
  std::vector<Wait> rest;
  {
    std::lock_guard<std::mutex> guard(_lock);
    rest.swap(_waits);
  }
  for (Wait& w : rest)
    {
      nlohmann::json none = nlohmann::json::array();
      finish(w, w.channel, w.cursor, none);
    }
}

void Events_Waiters::finish(Wait& w, const JSON_RPC_Channel_var& channel, unsigned long long cursor,
                            nlohmann::json& events)
{
  if (channel.null())
    return;
  try
    {
      _answer(channel, w.request, cursor, w.missed, events);
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("standby.events failed: %C\n"), e.what()));
    }
  // Reached even when the answer threw, so the request does not stay open.
  channel->end_request();
}

void Events_Waiters::run()
{
  std::vector<Wait> waits;
  for (;;)
    {
      // Marked before reading: an event written after it wakes the wait below.
      const Job_Journal::Mark mark = _journal.mark();
      bool stopped = false;
      {
        std::lock_guard<std::mutex> guard(_lock);
        stopped = _stopped;
        try
          {
            // Room first: no call is moved unless all are.
            waits.reserve(waits.size() + _waits.size());
            for (Wait& w : _waits)
              waits.push_back(std::move(w));
            _waits.clear();
          }
        catch (const std::exception&)
          {
            // No memory to take them now: served at the next round.
          }
        // Updated under the same lock as the move, so kept() neither loses a call nor counts it
        // twice.
        _serving = waits.size();
      }
      const auto now = std::chrono::steady_clock::now();
      auto next = now + std::chrono::seconds(60);
      size_t kept = 0;
      for (size_t i = 0; i < waits.size(); ++i)
        {
          Wait& w = waits[i];
          const JSON_RPC_Channel_var channel = w.channel;
          Job_Journal::Page page;
          try
            {
              page = _journal.events(w.cursor, w.id, std::chrono::milliseconds(0), w.limit);
            }
          catch (const std::exception&)
            {
              // After a failed read the cursor stays put, and unless the call is due it is tried
              // again next round.
              page.cursor = w.cursor;
            }
          w.missed += page.missed;
          w.cursor = page.cursor;
          if (!page.events.empty() || stopped || mark.released || now >= w.deadline)
            {
              finish(w, channel, page.cursor, page.events);
              continue;
            }
          next = std::min(next, w.deadline);
          // Closes the gaps left by answered calls: if the second of three is done, the third
          // moves to index 1 and the list is cut to 2.
          if (kept != i)
            waits[kept] = std::move(w);
          ++kept;
        }
      waits.resize(kept);
      {
        std::lock_guard<std::mutex> guard(_lock);
        _serving = waits.size();
        // The queue can still hold calls if there was no memory to take them, so the thread goes
        // round again without sleeping.
        if (stopped && waits.empty() && _waits.empty())
          return;
      }
      if (stopped)
        continue;
      _journal.wait_change(mark, next);
    }
}
