#ifndef HOST_HTTP_FRONT_STATE_H
#define HOST_HTTP_FRONT_STATE_H

// What a listener of the HTTP front and its connections share: settings,
// the registry of open connections and the count of calls in flight.

#include "host/http_limits.h"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class Access_Token;
class JSON_RPC_Dispatcher;

// A connection as the registry sees it, whether plain or TLS.
class HTTP_Connection_Base : public std::enable_shared_from_this<HTTP_Connection_Base> {
public:
  virtual ~HTTP_Connection_Base();
  virtual void run() = 0;
  // From any thread: ends the connection on its own strand.
  virtual void close() = 0;
};

// Shared by a listener and its connections (which may outlive it in queued
// handlers): settings, the connection registry and the count of texts
// being dispatched.
class HTTP_Front_State {
public:
  HTTP_Front_State(JSON_RPC_Dispatcher& dispatcher, const Access_Token& token, const std::atomic<bool>& ready,
                   const HTTP_Limits& limits, boost::asio::thread_pool& workers);

  // A slot for a new connection. At the limit another connection makes
  // room, set in evict for the caller to close (outside the lock): the one
  // idle longest of those that never showed a valid token, else the one
  // idle longest, else, while those without a valid token hold more than
  // all but the room kept for callers with one, the oldest of them. false
  // when none may go.
  bool admit(std::shared_ptr<HTTP_Connection_Base>& evict);
  void release();   // a slot admitted but never used
  void add(const std::shared_ptr<HTTP_Connection_Base>& c);
  void remove(const HTTP_Connection_Base* c);   // releases the slot
  // For admit(): c waits for a request's first byte (idle) or not; c's
  // request carried a valid token (or none is needed).
  void idle(const HTTP_Connection_Base* c, bool idle);
  void trusted(const HTTP_Connection_Base* c);

  // A text about to be dispatched; false once stopping.
  bool begin_call();
  void end_call();

  void begin_stop();
  bool stopping() const { return _stopping.load(); }
  void close_all();
  void wait_calls();

  JSON_RPC_Dispatcher& dispatcher;
  const Access_Token& token;
  const std::atomic<bool>& ready;
  const HTTP_Limits limits;
  boost::asio::thread_pool& workers;   // only used while the listener runs
  // The agents the module registered, for /readyz; set before the
  // listener starts, read-only afterwards.
  std::vector<std::string> agents;

private:
  std::atomic<bool> _stopping{false};
  std::mutex _lock;                    // a leaf lock: guards everything below
  std::condition_variable _calls_ended;
  struct Entry {
    std::weak_ptr<HTTP_Connection_Base> conn;
    uint64_t admitted = 0;             // order of admission
    uint64_t idle_since = 0;           // order of going idle; 0 while busy
    bool trusted = false;
    bool evicted = false;              // closing to make room, slot given away
  };
  typedef std::set<std::pair<uint64_t, const HTTP_Connection_Base*>> Order;
  // The oldest connection that may go for a newcomer; _conns.end() when none.
  std::map<const HTTP_Connection_Base*, Entry>::iterator victim();
  // Takes c out of the orders below (it leaves, or goes to make room).
  void unorder(const HTTP_Connection_Base* c, const Entry& e);

  std::map<const HTTP_Connection_Base*, Entry> _conns;
  // The candidates for making room, oldest first, so that a connection
  // flood at the limit costs a lookup per newcomer, not a walk of them all.
  Order _idle_untrusted;               // by idle_since
  Order _idle_trusted;                 // by idle_since
  Order _untrusted;                    // by admitted, idle or not
  uint64_t _order = 0;                 // source of admitted and idle_since
  size_t _open = 0;                    // admitted connections, evicted ones not counted
  size_t _calls = 0;                   // texts being dispatched
};

#endif
