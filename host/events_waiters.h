#ifndef HOST_EVENTS_WAITERS_H
#define HOST_EVENTS_WAITERS_H

#include "jsonrpc/json_rpc_channel.h"
#include "jsonrpc/json_rpc_object.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Job_Journal;

// The long polls of "standby.events" that found nothing yet, kept until an
// event for them comes, their deadline passes or the daemon stops, and all
// served by one thread: a waiting call holds no worker, only its HTTP
// request. At most MAX_WAITS are kept; the caller answers one more at once.
class Events_Waiters {
public:
  static const size_t MAX_WAITS = 4096;

  // One kept call: where its reader stands and until when it waits. The
  // call's channel is held, as a worker would hold it, until it is answered.
  struct Wait {
    JSON_RPC_Channel_var channel;
    JSON_RPC_Object_var request;
    unsigned long long cursor = 0;
    unsigned long long missed = 0;
    std::string id;
    size_t limit = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  // Sends the page as the call's answer (the channel is the call's own).
  typedef std::function<void(const JSON_RPC_Channel_var&, const JSON_RPC_Object_var&, unsigned long long cursor,
                             unsigned long long missed, nlohmann::json& events)>
    Answer;

  Events_Waiters(Job_Journal& journal, Answer answer);
  Events_Waiters(const Events_Waiters&) = delete;
  Events_Waiters& operator=(const Events_Waiters&) = delete;
  ~Events_Waiters();   // stop()

  // Keeps the call; false when MAX_WAITS are kept already or stop() was
  // called (the caller answers it at once).
  bool keep(Wait w);
  // Answers every kept call with what it has, takes no more, joins.
  void stop();
  size_t kept();

private:
  void run();
  // Answers w with page members and ends its call.
  void finish(Wait& w, const JSON_RPC_Channel_var& channel, unsigned long long cursor, nlohmann::json& events);

  Job_Journal& _journal;
  Answer _answer;

  // A leaf lock, never held while a call is answered or the journal read.
  std::mutex _lock;
  std::vector<Wait> _waits;   // kept calls the server has not taken yet
  size_t _serving = 0;        // calls the server holds meanwhile
  bool _stopped = false;
  std::thread _thread;        // started with the first kept call
};

#endif
