#ifndef HOST_PEER_CLIENT_H
#define HOST_PEER_CLIENT_H

#include "contracts/peer_calls.h"
#include "host/peers_file.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The host's outgoing peer calls: HTTPS POST /peer to the peer's URL with
// this host's certificate and key, the server checked against the peer CA,
// its address (the URL's host) and the host id it must name. One call is
// one JSON-RPC call.
//
// Deadlines: the connection (TCP and TLS) has at most connect_timeout,
// the whole call at most its deadline, whatever the peer does: a watcher
// thread shuts the socket of a call past its deadline. A connection that
// answered well is kept for the next call to that peer for keep_idle;
// any failure drops it.
class Peer_Client : public Peer_Calls {
public:
  struct Settings {
    std::string ca;     // --peer-ca
    std::string cert;   // --peer-cert
    std::string key;    // --peer-key
    std::chrono::milliseconds connect_timeout{2000};
    // Shorter than the peer listener's idle timeout (30 s).
    std::chrono::milliseconds keep_idle{5000};
    size_t max_answer = 1024 * 1024;
  };

  Peer_Client(const Peers_File& peers, const Settings& settings);
  Peer_Client(const Peer_Client&) = delete;
  Peer_Client& operator=(const Peer_Client&) = delete;
  ~Peer_Client() override;   // ends the calls under way (their callers get their outcomes)

  Peer_Call_Result call(const std::string& host_id, const std::string& method, const nlohmann::json& params,
                        std::chrono::milliseconds deadline) override;
  std::vector<std::string> peers() const override;

  struct Connection;

private:
  typedef std::chrono::steady_clock Clock;

  std::unique_ptr<Connection> take(const Peer_Entry& peer);
  void give_back(std::unique_ptr<Connection> c);
  // The watcher: stops each watched call's connection at its deadline.
  void watch(Connection* c, Clock::time_point deadline);
  // false when the watcher stopped it (the call ran out of time).
  bool unwatch(Connection* c);
  void watcher();

  const Peers_File& _peers;
  const Settings _settings;

  // Lock order: _pool_lock and _watch_lock are leaves, never held together
  // nor during a call.
  std::mutex _pool_lock;
  std::multimap<std::string, std::unique_ptr<Connection>> _idle;   // by host id

  std::mutex _watch_lock;
  std::condition_variable _watch_changed;
  std::map<Connection*, Clock::time_point> _watched;
  bool _closing = false;
  std::thread _watcher;
};

#endif
