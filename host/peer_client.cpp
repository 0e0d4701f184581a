/*
 * Calls JSON-RPC methods on peer hosts over mutually authenticated TLS and sorts every end of a
 * call into an outcome the caller can act on. call() looks up the peer, takes an idle connection
 * or builds one, sends the request and puts the connection back only after a well-formed reply.
 * While the request runs the connection is registered with one watcher thread, which stops it at
 * its deadline. The idle pool and the watch list each have their own lock, and neither is held
 * during network traffic.
 */
#include "host/peer_client.h"

#include "host/peer_identity.h"
#include "runtime/json_depth.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <exception>

namespace {

// Where a connection's expected host id hangs on its certificate store.
int store_index()
{
  // Allocated once per process and shared by every connection's store; the static's initialisation
  // is thread-safe, so concurrent first calls get the same index.
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

struct Expected_Peer {
  std::string host_id;
  std::string mismatch;   // set by the check when the server named another host
};

// Beside the chain check against the peer CA and the host name check of
// the URL: the server's certificate must name the peer we meant to call.
int check_server_host_id(int ok, X509_STORE_CTX* ctx)
{
  // A failure found earlier stays a failure. Depth 0 is the server's own certificate; those above
  // it are CAs, which name no host, so they keep the chain's verdict.
  if (ok != 1 || X509_STORE_CTX_get_error_depth(ctx) != 0)
    return ok;
  Expected_Peer* expected =
      static_cast<Expected_Peer*>(X509_STORE_get_ex_data(X509_STORE_CTX_get0_store(ctx), store_index()));
  if (expected == nullptr)
    return ok;
  std::string id;
  std::string why;
  if (!peer_host_id(X509_STORE_CTX_get_current_cert(ctx), id, why))
    expected->mismatch = "the server's certificate does not say which host it is: " + why;
  else if (id != expected->host_id)
    expected->mismatch = "the server's certificate names host " + id + ", not " + expected->host_id;
  else
    return 1;
  // The error must be set along with returning 0: it makes the failure show up as a verification
  // error, for which call() reports the mismatch text.
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

Peer_Call_Result outcome(Peer_Call_Result::Outcome o, const std::string& reason, int code = 0)
{
  Peer_Call_Result r;
  r.outcome = o;
  r.reason = reason;
  r.code = code;
  return r;
}

}  // namespace

// One TLS client bound to one peer. It is kept behind a unique_ptr and must not be moved or
// copied, since its certificate store holds the address of expected. It serves one call at a time:
// while in use it is out of the pool.
struct Peer_Client::Connection {
  Connection(const Peer_Entry& peer, const Settings& s)
    : host_id(peer.host_id), client(peer.host, peer.port, s.cert, s.key)
  {
    expected.host_id = peer.host_id;
    client.set_ca_cert_path(s.ca);
    client.enable_server_certificate_verification(true);
    client.set_keep_alive(true);
    // A call's header and body are two writes: with Nagle every call after
    // the first on the connection waited for the peer's delayed ACK.
    client.set_tcp_nodelay(true);
    X509_STORE* store = SSL_CTX_get_cert_store(client.ssl_context());
    if (store != nullptr)
      {
        // Tells the static check which peer this store belongs to; without the pointer the check
        // would accept any host the peer CA has signed for.
        X509_STORE_set_ex_data(store, store_index(), &expected);
        X509_STORE_set_verify_cb(store, check_server_host_id);
      }
  }

  std::string host_id;
  Expected_Peer expected;   // before client: its store points here
  httplib::SSLClient client;
  // Set by give_back() and read by take(), so it measures time in the pool and not the age of the
  // connection.
  std::chrono::steady_clock::time_point idle_since;
  bool expired = false;     // the watcher stopped it; under _watch_lock
};

Peer_Client::Peer_Client(const Peers_File& peers, const Settings& settings)
  : _peers(peers), _settings(settings)
{
  // Started in the body, when all members are constructed, because the thread uses the lock and
  // the watch list at once.
  _watcher = std::thread([this] { watcher(); });
}

Peer_Client::~Peer_Client()
{
  {
    std::lock_guard<std::mutex> guard(_watch_lock);
    // Set under the lock the watcher holds between testing it and going to sleep; otherwise the
    // wake-up could fall in that gap and the join would last until the sleep ended.
    _closing = true;
    // Calls still under way end now: a daemon that stops does not wait
    // for its peers.
    for (auto& w : _watched)
      {
        w.first->expired = true;
        w.first->client.stop();
      }
  }
  _watch_changed.notify_all();
  if (_watcher.joinable())
    _watcher.join();
}

std::vector<std::string> Peer_Client::peers() const
{
  std::vector<std::string> ids;
  for (const Peer_Entry& p : _peers.peers())
    ids.push_back(p.host_id);
  return ids;
}

// Hands out the first idle connection younger than keep_idle and drops the older ones it passes.
// With a keep_idle of 30 s, one idle for 29 s is used and one idle for 30 s is dropped.
std::unique_ptr<Peer_Client::Connection> Peer_Client::take(const Peer_Entry& peer)
{
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> guard(_pool_lock);
    auto range = _idle.equal_range(peer.host_id);
    for (auto it = range.first; it != range.second;)
      {
        if (now - it->second->idle_since < _settings.keep_idle)
          {
            std::unique_ptr<Connection> c = std::move(it->second);
            _idle.erase(it);
            return c;
          }
        it = _idle.erase(it);   // too old: the listener may close it any moment
      }
  }
  // Built after the pool lock is released, so that setting up TLS does not hold up calls to other
  // peers.
  return std::unique_ptr<Connection>(new Connection(peer, _settings));
}

// Takes ownership: with 7 idle connections to the peer this one becomes the eighth, with 8 it is
// closed when c is destroyed. Call it only once the reply was read whole, or the next call would
// find leftovers on the connection.
void Peer_Client::give_back(std::unique_ptr<Connection> c)
{
  c->idle_since = Clock::now();
  std::lock_guard<std::mutex> guard(_pool_lock);
  // A few per peer are enough; calls beyond that connect anew.
  if (_idle.count(c->host_id) < 8)
    _idle.emplace(c->host_id, std::move(c));
}

void Peer_Client::watch(Connection* c, Clock::time_point deadline)
{
  {
    std::lock_guard<std::mutex> guard(_watch_lock);
    _watched[c] = deadline;
  }
  // The watcher may be asleep for up to 60 s; a call with a 5 s deadline must wake it to have its
  // own time counted.
  _watch_changed.notify_all();
}

// Once this returns the watcher can no longer reach c, so the caller may free it. False means the
// connection was stopped from another thread.
bool Peer_Client::unwatch(Connection* c)
{
  std::lock_guard<std::mutex> guard(_watch_lock);
  _watched.erase(c);
  return !c->expired;
}

void Peer_Client::watcher()
{
  std::unique_lock<std::mutex> guard(_watch_lock);
  while (!_closing)
    {
      // The longest sleep when nothing is due. With deadlines 3 s and 8 s away, the loop below
      // lowers it to 3 s; after any wake-up, even a spurious one, it is worked out afresh.
      Clock::time_point next = Clock::now() + std::chrono::seconds(60);
      const Clock::time_point now = Clock::now();
      for (auto& w : _watched)
        {
          if (w.second <= now && !w.first->expired)
            {
              // Held under the lock, so the caller cannot free it meanwhile.
              w.first->expired = true;
              // Ends the send() that is blocked on this connection in the calling thread, which
              // then sees a failed call.
              w.first->client.stop();
            }
          else if (!w.first->expired)
            next = std::min(next, w.second);
        }
      _watch_changed.wait_until(guard, next);
    }
}

// PEER_UNREACHABLE means the method did not run, so repeating it is harmless; PEER_IN_DOUBT means
// it may have run. Standard exceptions are turned into one of these two.
Peer_Call_Result Peer_Client::call(const std::string& host_id, const std::string& method,
                                   const nlohmann::json& params, std::chrono::milliseconds deadline)
{
  bool tried = false;   // from here on the call may have reached the peer
  try
    {
      const Peer_Entry* peer = _peers.find(host_id);
      if (peer == nullptr)
        return outcome(Peer_Call_Result::PEER_UNKNOWN, "host " + host_id + " is not in the peers file");
      if (deadline.count() <= 0)
        return outcome(Peer_Call_Result::PEER_UNREACHABLE, "no time left to call " + host_id);
      // Fixed before take(), so building a connection counts against the deadline too.
      const Clock::time_point end = Clock::now() + deadline;
      std::unique_ptr<Connection> c = take(*peer);
      // The shorter one wins: a deadline of 2000 ms with a connect timeout of 500 ms gives 500 ms
      // to connect.
      const std::chrono::milliseconds connect = std::min(deadline, _settings.connect_timeout);
      c->client.set_connection_timeout(connect);
      // This limits each wait for data, not the whole answer: a peer sending a few bytes at a time
      // would never hit it, and is ended by the watcher.
      c->client.set_read_timeout(deadline);
      c->client.set_write_timeout(deadline);
      c->expected.mismatch.clear();

      httplib::Request req;
      req.method = "POST";
      req.path = "/peer";
      req.set_header("Content-Type", "application/json");
      // A constant id is enough, as each HTTP request carries a single call and its answer comes
      // back in the response.
      nlohmann::json text = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
      if (!params.is_null())
        text["params"] = params;
      // Invalid UTF-8 in the parameters is replaced; by default dump() would throw on it.
      req.body = text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::string body;
      bool too_large = false;
      req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
        // Tested before appending, so body never grows past max_answer. Returning false makes
        // send() fail, and the call ends in doubt because the peer has already answered.
        if (body.size() + len > _settings.max_answer)
          {
            too_large = true;
            return false;
          }
        body.append(data, len);
        return true;
      };
      httplib::Response res;
      httplib::Error error = httplib::Error::Success;
      // Comes before tried is set: if registering throws, nothing was sent and the call is
      // reported as such.
      watch(c.get(), end);
      tried = true;
      bool sent = false;
      try
        {
          sent = c->client.send(req, res, error);
        }
      catch (...)
        {
          unwatch(c.get());   // the watcher must not reach it once it is gone
          throw;
        }
      // httplib's own timeouts may end it at the deadline before the watcher does.
      const bool in_time = unwatch(c.get()) && Clock::now() < end;
      const std::string to = host_id + " (" + peer->url + ")";

      if (!sent)
        switch (error)
          {
          case httplib::Error::Connection:
          case httplib::Error::ConnectionTimeout:
          case httplib::Error::BindIPAddress:
            return outcome(Peer_Call_Result::PEER_UNREACHABLE,
                           "cannot connect to " + to + ": " +
                               (error == httplib::Error::Connection ? "refused, unroutable or out of time ("
                                                                          + std::to_string(connect.count()) + " ms)"
                                                                    : httplib::to_string(error)));
          // The handshake precedes the request, so the peer has not seen the method.
          case httplib::Error::SSLConnection:
            return outcome(Peer_Call_Result::PEER_UNREACHABLE,
                           "TLS handshake with " + to + " failed (another CA, a refused certificate or out of time)");
          case httplib::Error::SSLServerVerification:
            return outcome(Peer_Call_Result::PEER_UNREACHABLE,
                           "the server at " + to + " is not the peer: " +
                               (!c->expected.mismatch.empty()
                                    ? c->expected.mismatch
                                    : "its certificate is not of the peer CA or does not name the URL's host (" +
                                          std::string(X509_verify_cert_error_string(c->client.get_openssl_verify_result())) +
                                          ")"));
          case httplib::Error::SSLLoadingCerts:
            return outcome(Peer_Call_Result::PEER_UNREACHABLE, "cannot load --peer-ca to call " + to);
          default:
            // Sent, or perhaps sent: whatever the peer did is not known.
            return outcome(Peer_Call_Result::PEER_IN_DOUBT,
                           method + " to " + to + " sent, no answer " +
                               (!in_time ? "within its deadline of " + std::to_string(deadline.count()) + " ms"
                                         : too_large ? std::string("(it was larger than 1 MiB)")
                                                     : "(" + httplib::to_string(error) + ")"));
          }

      // Here the code is the HTTP status, while for a JSON-RPC error it is the peer's own code.
      // The connection is not pooled and closes on return.
      if (res.status != 200)
        return outcome(Peer_Call_Result::PEER_ERROR,
                       method + " refused by " + to + " with HTTP " + std::to_string(res.status) +
                           (res.status == 403 ? " (this host is not in its peers file)" : ""),
                       res.status);
      // Nesting is checked before parsing, so a deeply nested answer cannot exhaust the stack. Too
      // deep or malformed text both give a discarded value, which is no object and falls through
      // to the in-doubt return.
      const nlohmann::json reply =
          json_depth_within(body) ? nlohmann::json::parse(body, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
      // A missing id reads as null, which does not equal 1, so such a result is not accepted.
      if (reply.is_object() && reply.contains("result") && reply.value("id", nlohmann::json()) == 1)
        {
          give_back(std::move(c));
          Peer_Call_Result r;
          r.outcome = Peer_Call_Result::PEER_ANSWERED;
          r.result = reply["result"];
          return r;
        }
      // The id is not compared here: JSON-RPC lets an error carry a null id when the request's id
      // could not be read.
      if (reply.is_object() && reply.contains("error") && reply["error"].is_object())
        {
          const nlohmann::json& e = reply["error"];
          // A missing or non-integer code becomes 0, so an odd error object is still reported as
          // an error.
          const int code = e.value("code", nlohmann::json()).is_number_integer() ? e["code"].get<int>() : 0;
          std::string why = e.value("message", nlohmann::json()).is_string() ? e["message"].get<std::string>() : "";
          // Message "busy" with reason "syncing" gives "busy: syncing".
          if (e.contains("data") && e["data"].is_object() && e["data"].value("reason", nlohmann::json()).is_string())
            why += ": " + e["data"]["reason"].get<std::string>();
          give_back(std::move(c));
          return outcome(Peer_Call_Result::PEER_ERROR, method + " answered by " + to + " with error " +
                                                           std::to_string(code) + " " + why,
                         code);
        }
      return outcome(Peer_Call_Result::PEER_IN_DOUBT, method + " to " + to + ": its answer is not a JSON-RPC reply");
    }
  catch (const std::exception& e)
    {
      // Reached when the lookup, the connection's set-up or the building of the request threw.
      if (!tried)
        return outcome(Peer_Call_Result::PEER_UNREACHABLE, method + " to " + host_id + " not sent: " + e.what());
      return outcome(Peer_Call_Result::PEER_IN_DOUBT, method + " to " + host_id + " not known to have run: " + e.what());
    }
}
