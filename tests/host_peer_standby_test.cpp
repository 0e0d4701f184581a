// The module's peer methods on the real standby-host over loopback mutual
// TLS: who may ask about a standby (the hosts of its definition, with the
// same definition and an epoch not older than this host's), the epoch that
// every role change raises and a restart keeps, and the alert for a newer
// epoch while this host's resource is the primary.

#include "contracts/peer_calls.h"
#include "contracts/peer_method_registry.h"
#include "host/peer_client.h"
#include "host/peer_methods.h"
#include "host/peers_file.h"
#include "tests/support/host_process.h"
#include "tests/support/standby_def_text.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const ID = "pair";

// CA "ca" with host-1 (the daemon), host-a (the target's host) and host-x
// (listed, but no host of the definition).
class Certs {
public:
  static Certs& get()
  {
    static Certs certs;
    return certs;
  }
  bool ok() const { return _ok; }
  std::string file(const std::string& name) const { return _dir.path() + "/" + name; }

private:
  Certs() : _dir("host_peer_standby_test_certs")
  {
    const std::string script = std::string(TEST_SOURCE_DIR) + "/netns/peer_certs.sh";
    _ok = _dir.ok();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ca", _dir.path(), "ca"}, {"host", _dir.path(), "ca", "host-1", "127.0.0.1"},
          {"host", _dir.path(), "ca", "host-a", "127.0.0.1"}, {"host", _dir.path(), "ca", "host-x", "127.0.0.1"}})
      if (_ok)
        _ok = run_program(script, args).status == 0;
  }
  Temp_Dir _dir;
  bool _ok = false;
};

// The pair: source on the daemon's host, target on host-a.
nlohmann::json pair_def()
{
  nlohmann::json def = host_def(ID);
  def["target"]["host_id"] = "host-a";
  return def;
}

// What another host computes from the same definition text.
std::string digest_of(const nlohmann::json& def)
{
  const Parsed p = parse(def.dump());
  return p.ok && p.def ? p.def->digest() : std::string();
}

class Host_Peer_Standby_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(Certs::get().ok());
    ASSERT_TRUE(_dir.ok());
    start();
  }

  void start()
  {
    const std::string peers = _host.path("peers.json");
    ASSERT_TRUE(write_file(peers, nlohmann::json{{"peers",
                                                  {{{"host_id", "host-a"}, {"url", "https://127.0.0.1:1"}},
                                                   {{"host_id", "host-x"}, {"url", "https://127.0.0.1:2"}}}}}
                                    .dump()));
    const Certs& c = Certs::get();
    ASSERT_TRUE(_host.start({"--listen-peer", "127.0.0.1:0", "--peer-ca", c.file("ca.pem"), "--peer-cert",
                             c.file("host-1.pem"), "--peer-key", c.file("host-1.key"), "--peers", peers}))
      << _host.log() << _host.stderr_text();
    const nlohmann::json ports = nlohmann::json::parse(read_file(_host.path("ports.json")), nullptr, false);
    ASSERT_TRUE(ports.is_object() && ports["peer"].is_number());
    _peer_port = ports["peer"].get<int>();
  }

  void restart()
  {
    ASSERT_EQ(0, _host.stop());
    start();
  }

  void submit(const nlohmann::json& def)
  {
    const Program_Result r = _host.ctl({"submit", "-"}, def.dump());
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_TRUE(eventually([&] { return _host.state_of(ID) == "idle"; })) << _host.log();
  }

  void act(const std::string& command)
  {
    const Program_Result r = _host.ctl({command, ID, "--wait"});
    ASSERT_EQ(0, r.status) << command << ": " << r.err << r.out;
  }

  // "peer.standby_state" (or another method) as host `as`, with these params.
  Peer_Call_Result ask(const std::string& as, const nlohmann::json& params,
                       const std::string& method = "peer.standby_state")
  {
    const std::string path = _host.path("client-" + as + ".json");
    EXPECT_TRUE(write_file(path, nlohmann::json{{"peers",
                                                 {{{"host_id", "host-1"},
                                                   {"url", "https://127.0.0.1:" + std::to_string(_peer_port)}}}}}
                                   .dump()));
    Peers_File peers;
    std::string error;
    EXPECT_TRUE(peers.load(path, as, error)) << error;
    Peer_Client::Settings s;
    s.ca = Certs::get().file("ca.pem");
    s.cert = Certs::get().file(as + ".pem");
    s.key = Certs::get().file(as + ".key");
    Peer_Client client(peers, s);
    return client.call("host-1", method, params, std::chrono::milliseconds(10000));
  }

  // The state as host-a, holding def at epoch.
  nlohmann::json state_as(const nlohmann::json& def, uint64_t epoch)
  {
    const Peer_Call_Result r = ask("host-a", {{"id", ID}, {"digest", digest_of(def)}, {"epoch", epoch}});
    EXPECT_TRUE(r.answered()) << r.reason;
    return r.answered() ? r.result : nlohmann::json::object();
  }

  // The critical alerts about a newer epoch in the daemon's spool.
  int newer_epoch_alerts() const
  {
    std::istringstream in(read_file(_host.path("alerts.jsonl")));
    int n = 0;
    for (std::string line; std::getline(in, line);)
      {
        const nlohmann::json a = nlohmann::json::parse(line, nullptr, false);
        if (a.is_object() && a["code"].is_number_unsigned() && (a["code"].get<uint64_t>() & 0xFFFFF) == 21)
          ++n;
      }
    return n;
  }

  Temp_Dir _dir{"host_peer_standby_test"};
  Host_Process _host{_dir.path()};
  int _peer_port = 0;
};

// The target's host with the same definition and epoch is told this host's
// view; every other call is refused with what was wrong, and logged.
TEST_F(Host_Peer_Standby_Test, StandbyStateAnswersOnlyTheHostsOfTheSameDefinition)
{
  submit(pair_def());
  const std::string digest = digest_of(pair_def());
  ASSERT_EQ(64u, digest.size());

  const nlohmann::json state = state_as(pair_def(), 0);
  EXPECT_EQ(ID, state["id"]);
  EXPECT_EQ("host-1", state["host_id"]);
  EXPECT_EQ(digest, state["digest"]);
  EXPECT_EQ(0u, state["epoch"]);
  EXPECT_EQ("idle", state["state"]);
  EXPECT_EQ((nlohmann::json{{"id", "src-pair"}, {"host_id", "host-1"}, {"role", "Primary"}}), state["source"]);
  EXPECT_EQ((nlohmann::json{{"id", "tgt-pair"}, {"host_id", "host-a"}, {"role", "Standby"}}), state["target"]);

  // One switch here: epoch 1, which a caller still at 0 does not know.
  act("switch");
  EXPECT_EQ(1u, state_as(pair_def(), 1)["epoch"]);

  nlohmann::json renamed = pair_def();
  renamed["name"] = "another name";
  nlohmann::json disabled = pair_def();
  disabled["enabled"] = false;
  struct Case {
    const char* what;
    std::string as;
    nlohmann::json params;
    int code;
    std::string reason;
  } cases[] = {
    {"a listed host of no side", "host-x", {{"id", ID}, {"digest", digest}, {"epoch", 1}}, Peer_Method_Answer::REFUSED,
     "host host-x is neither the source's host (host-1) nor the target's (host-a) of standby pair"},
    {"an id not registered", "host-a", {{"id", "nope"}, {"digest", digest}, {"epoch", 1}},
     Peer_Method_Answer::REFUSED, "standby nope is not registered on host host-1"},
    {"another definition", "host-a", {{"id", ID}, {"digest", digest_of(renamed)}, {"epoch", 1}},
     Peer_Method_Answer::REFUSED,
     "the definition of standby pair differs: digest " + digest_of(renamed) + ", this host has " + digest},
    {"a stale epoch", "host-a", {{"id", ID}, {"digest", digest}, {"epoch", 0}}, Peer_Method_Answer::REFUSED,
     "stale epoch 0, this host has 1"},
    {"no digest", "host-a", {{"id", ID}, {"epoch", 1}}, Peer_Method_Answer::INVALID_PARAMS, "\"digest\""},
    {"no epoch", "host-a", {{"id", ID}, {"digest", digest}}, Peer_Method_Answer::INVALID_PARAMS, "\"epoch\""},
    {"an epoch below 0", "host-a", {{"id", ID}, {"digest", digest}, {"epoch", -1}},
     Peer_Method_Answer::INVALID_PARAMS, "\"epoch\""},
    {"no params", "host-a", nullptr, Peer_Method_Answer::INVALID_PARAMS, "\"id\""},
  };
  for (const Case& c : cases)
    {
      const Peer_Call_Result r = ask(c.as, c.params);
      EXPECT_EQ(Peer_Call_Result::PEER_ERROR, r.outcome) << c.what << ": " << r.reason;
      EXPECT_EQ(c.code, r.code) << c.what;
      EXPECT_NE(std::string::npos, r.reason.find(c.reason)) << c.what << ": " << r.reason;
    }
  // Whether the host runs it is its own: the same definition, disabled, is
  // still the same.
  EXPECT_EQ(digest, digest_of(disabled));
  const std::string log = _host.log();
  EXPECT_NE(std::string::npos, log.find("Refused peer.standby_state from host host-x for standby pair: host host-x "
                                        "is neither"))
    << log;
  EXPECT_NE(std::string::npos, log.find("Refused peer.standby_state from host host-a for standby pair: stale epoch 0"));
}

// Every role change raises the epoch, once per action (a switch), while
// the re-submission with source and target exchanged that standbyctl makes
// before switching back raises nothing (no cluster changed role); a
// restart keeps it, and a caller with a newer one while this host's
// resource is the primary raises the critical alert, once.
TEST_F(Host_Peer_Standby_Test, EpochRisesWithRolesSurvivesARestartAndANewerOneAlerts)
{
  submit(pair_def());
  act("switch");
  EXPECT_EQ(1u, state_as(pair_def(), 1)["epoch"]);
  // Back: exchanged (still 1), then switched (2).
  act("switch");
  nlohmann::json exchanged = pair_def();
  std::swap(exchanged["source"], exchanged["target"]);
  EXPECT_EQ(2u, state_as(exchanged, 2)["epoch"]);
  restart();
  nlohmann::json told = state_as(exchanged, 2);
  EXPECT_EQ(2u, told["epoch"]);
  EXPECT_EQ(0, newer_epoch_alerts());
  // The resource of this host is the primary.
  EXPECT_EQ((nlohmann::json{{"id", "src-pair"}, {"host_id", "host-1"}, {"role", "Primary"}}), told["target"]);

  // Epoch 7 from host-a says that the roles changed there since.
  told = state_as(exchanged, 7);
  EXPECT_EQ(2u, told["epoch"]);
  EXPECT_EQ(1, newer_epoch_alerts()) << read_file(_host.path("alerts.jsonl"));
  EXPECT_NE(std::string::npos, _host.log().find("host host-a knows epoch 7, this host has 2")) << _host.log();
  state_as(exchanged, 7);
  EXPECT_EQ(1, newer_epoch_alerts());
  // A caller still at 1 learnt of the pair before the last role change here.
  const Peer_Call_Result r = ask("host-a", {{"id", ID}, {"digest", digest_of(exchanged)}, {"epoch", 1}});
  EXPECT_EQ(Peer_Call_Result::PEER_ERROR, r.outcome);
  EXPECT_NE(std::string::npos, r.reason.find("stale epoch 1, this host has 2")) << r.reason;

  // A newer epoch is news even from a caller that holds another definition
  // (an activation over there after an exchange this host missed): the
  // call is refused and the alert raised all the same.
  // (The same pair the other way round is the same definition.)
  EXPECT_EQ(digest_of(pair_def()), digest_of(exchanged));
  nlohmann::json renamed = exchanged;
  renamed["name"] = "another pair";
  const Peer_Call_Result other = ask("host-a", {{"id", ID}, {"digest", digest_of(renamed)}, {"epoch", 9}});
  EXPECT_EQ(Peer_Call_Result::PEER_ERROR, other.outcome);
  EXPECT_NE(std::string::npos, other.reason.find("the definition of standby pair differs")) << other.reason;
  EXPECT_EQ(2, newer_epoch_alerts());
}

// The operations are served beside the state, with the same checks: a
// plug-in that runs no steps for other hosts refuses the step and records
// nothing, so the op id is not known afterwards.
TEST_F(Host_Peer_Standby_Test, OperationsAreServedWithTheSameChecks)
{
  submit(pair_def());
  const nlohmann::json base = {{"id", ID}, {"digest", digest_of(pair_def())}, {"epoch", 0}};
  nlohmann::json p = base;
  p["op"] = "op-1";
  p["step"] = "clone";
  Peer_Call_Result r = ask("host-a", p, "peer.op_start");
  EXPECT_EQ(Peer_Call_Result::PEER_ERROR, r.outcome) << r.reason;
  EXPECT_NE(std::string::npos, r.reason.find("the plug-in runs no steps for other hosts")) << r.reason;
  p.erase("step");
  p["wait_ms"] = 0;
  r = ask("host-a", p, "peer.op_wait");
  EXPECT_EQ(-32011, r.code) << r.reason;
  EXPECT_NE(std::string::npos, r.reason.find("operation op-1 is not known on host host-1")) << r.reason;
  r = ask("host-x", p, "peer.op_cancel");
  EXPECT_NE(std::string::npos, r.reason.find("host host-x is neither")) << r.reason;
  p = base;
  p["query"] = "position";
  r = ask("host-a", p, "peer.standby_query");
  EXPECT_NE(std::string::npos, r.reason.find("the plug-in runs no steps for other hosts")) << r.reason;
}

// The registry the module sees: names it may not take, a refusal's
// shape, and a withdrawal that waits for the call under way (held inside
// its handler) before the module may go.
TEST(Peer_Method_Registry_Test, RefusesTakenNamesAnswersRefusalsAndWithdrawsAfterRunningCalls)
{
  Peer_Methods methods;
  add_hello_method(methods);
  Peer_Method_Registry& registry = methods;
  const Peer_Method_Registry::Handler none = [](const std::string&, const nlohmann::json&) {
    return Peer_Method_Answer::answer(nullptr);
  };
  std::string why;
  EXPECT_FALSE(registry.add("peer.hello", none, why));
  EXPECT_EQ("peer method peer.hello is served already", why);
  EXPECT_FALSE(registry.add("standby.list", none, why));
  EXPECT_EQ("peer method name standby.list does not start with \"peer.\"", why);
  EXPECT_FALSE(registry.add("peer.", none, why));

  ASSERT_TRUE(registry.add("peer.refuse", [](const std::string& caller, const nlohmann::json&) {
    return Peer_Method_Answer::refuse(Peer_Method_Answer::REFUSED, "not for " + caller);
  }, why)) << why;
  EXPECT_FALSE(registry.add("peer.refuse", none, why));
  const Peer_Caller caller{"host-a", "127.0.0.1"};
  const nlohmann::json refused = nlohmann::json::parse(
    methods.answer(caller, R"({"jsonrpc": "2.0", "id": 1, "method": "peer.refuse"})"));
  EXPECT_EQ((nlohmann::json{{"code", -32010}, {"message", "Refused"}, {"data", {{"reason", "not for host-a"}}}}),
            refused["error"]);

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(registry.add("peer.held", [&](const std::string&, const nlohmann::json& params) {
    entered.set_value();
    released.wait();
    return Peer_Method_Answer::answer(params);
  }, why));
  std::string held_answer;
  std::thread call([&] {
    held_answer = methods.answer(caller, R"({"jsonrpc": "2.0", "id": 2, "method": "peer.held", "params": [7]})");
  });
  entered.get_future().wait();
  std::atomic<bool> removed{false};
  std::thread withdraw([&] {
    registry.remove("peer.held");
    removed = true;
  });
  // remove() cannot have returned: the call holds its handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(removed.load());
  release.set_value();
  call.join();
  withdraw.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(nlohmann::json::array({7}), nlohmann::json::parse(held_answer)["result"]);
  const nlohmann::json gone = nlohmann::json::parse(
    methods.answer(caller, R"({"jsonrpc": "2.0", "id": 3, "method": "peer.held"})"));
  EXPECT_EQ(-32601, gone["error"]["code"]);
  registry.remove("peer.never");
}

}  // namespace
