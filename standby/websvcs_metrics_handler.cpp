/*
 * Builds a page of metrics in the Prometheus text format and serves it as one JSON string.
 * standby_metrics_text() works in two stages: it copies a sample of each registered standby under
 * the registry's lock, then formats from those copies, a snapshot of the action counters and one
 * clock reading, so formatting does not hold the lock. A family is declared before its samples are
 * written. A lag or sync age that is not known gets no line, since a 0 would read as up to date.
 * The handler checks the params and turns exceptions into an error reply.
 */
#include "standby/websvcs_metrics_handler.h"

#include "contracts/clock.h"
#include "jsonrpc/json_rpc_object.h"
#include "standby/prometheus_text.h"
#include "standby/standby.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_def.h"
#include "standby/standby_health.h"
#include "standby/standby_metrics.h"
#include "standby/standby_registry.h"
#include "standby/standby_state.h"
#include "standby/websvcs_factory.h"
#include "standby/websvcs_reply.h"

#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <exception>
#include <map>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

// Every state a standby can be in: each loaded agent gets a line for each,
// 0 included, so that a state's series exists before a standby enters it.
const std::type_info* const STATES[] = {
  &typeid(Standby_State_Init),           &typeid(Standby_State_Idle),
  &typeid(Standby_State_Creating),       &typeid(Standby_State_Create_Canceling),
  &typeid(Standby_State_Syncing),        &typeid(Standby_State_Sync_Canceling),
  &typeid(Standby_State_Switching),      &typeid(Standby_State_Switch_Canceling),
  &typeid(Standby_State_Activating),     &typeid(Standby_State_Activate_Canceling),
  &typeid(Standby_State_Activated),      &typeid(Standby_State_Error),
  &typeid(Standby_State_Removing)};

// What the text shows of one standby, read under the registry's lock.
struct Standby_Sample {
  std::string id;
  std::string agent;
  std::string state;
  // 0 means no successful sync, and the age line is then left out.
  time_t last_good_sync = 0;
  nlohmann::json lag_seconds;   // a number, or null when the plug-in has none
  nlohmann::json lag_bytes;
  // The generic members every plug-in can fill (standby/standby_health.h).
  std::string health;           // empty: the plug-in says nothing
  // Slot i belongs to LAG_NAMES[i].
  nlohmann::json lags[3];       // lag_seconds, lag_bytes, lag_transactions, or null
};

// One index ties the names, the help texts and Standby_Sample::lags together, so a change of order
// must be made in all of them. The name is both the one asked of standby_lag() and the end of the
// family's name: "lag_bytes" becomes "standby_lag_bytes".
const char* const LAG_NAMES[3] = {"lag_seconds", "lag_bytes", "lag_transactions"};
const char* const LAG_HELP[3] = {
  "How far the standby is behind its primary in seconds, as its plug-in measured it.",
  "How far the standby is behind its primary in bytes, as its plug-in measured it.",
  "How far the standby is behind its primary in transactions, as its plug-in measured it."};

// A number member of the plug-in's "pgsql" status object, null otherwise.
nlohmann::json pgsql_number(const nlohmann::json& info, const char* name)
{
  // The result is a number or null, nothing else: a missing "pgsql", a missing member and a number
  // sent as text such as "12" all give null.
  auto pg = info.find("pgsql");
  if (pg == info.end() || !pg->is_object())
    return nullptr;
  auto v = pg->find(name);
  return v != pg->end() && v->is_number() ? *v : nlohmann::json();
}

// Needs a number: get throws on null, so callers test is_null() first. Integers are converted.
double as_double(const nlohmann::json& v)
{
  return v.get<double>();
}

}  // namespace

std::string standby_metrics_text()
{
  std::vector<Standby_Sample> samples;
  Standby_Registry::read([&](const Standby_Registry::map_type& standbys) {
    // Sized once, so the vector does not regrow while the lock is held.
    samples.reserve(standbys.size());
    for (const auto& entry : standbys)
      {
        Standby& s = *entry.second;
        Standby_Sample one;
        one.id = s.def_id();
        Standby_Def_var d = s.def();
        one.agent = d ? d->agent() : std::string();
        // Declared outside the try: when info() throws, it stays null and the is_object() tests
        // below choose the fallbacks.
        nlohmann::json info;
        try
          {
            info = s.info();
          }
        catch (const std::exception& e)
          {
            // The plug-in's part could not be read: the base's still counts.
            ACE_ERROR((LM_ERROR, ACE_TEXT("Metrics: status of standby %C not read: %C\n"), one.id.c_str(),
                       e.what()));
          }
        one.state = info.is_object() ? info.value("state", std::string()) : std::string();
        // Without a state word in the status, the base's own state is used, so the standby is
        // still counted under a state.
        if (one.state.empty())
          one.state = Standby::state_text(s.state());
        // Copied once, so the emptiness test and the end time come from the same outcome.
        const Standby_Outcome good = s.last_successful_sync();
        one.last_good_sync = good.empty() ? 0 : good.ended_at;
        // When skipped, the lags stay null and give no lines, and the empty health is shown as
        // "unknown".
        if (info.is_object())
          {
            one.lag_seconds = pgsql_number(info, "replay_lag_seconds");
            one.lag_bytes = pgsql_number(info, "replay_lag_bytes");
            one.health = standby_health(info);
            for (size_t i = 0; i < 3; ++i)
              one.lags[i] = standby_lag(info, LAG_NAMES[i]);
          }
        samples.push_back(std::move(one));
      }
  });

  Prometheus_Text out;
  // Only an estimate to spare regrowth: 10 standbys reserve 4096 + 2560 = 6656 bytes, and longer
  // text still fits.
  out.text().reserve(4096 + samples.size() * 256);

  // Keyed by agent, then state. The map's sorting keeps the lines in the same order from one page
  // to the next.
  std::map<std::pair<std::string, std::string>, uint64_t> by_agent_state;
  Standby_Creator_Map* creators = Standby_Creator_Map::instance();
  if (creators != nullptr)
    for (const std::string& agent : creators->agents())
      for (const std::type_info* state : STATES)
        by_agent_state[std::make_pair(agent, Standby::state_text(*state))] = 0;
  // A pair not seeded above, such as a standby without a definition and so with an empty agent,
  // starts at 0 here and is counted as well.
  for (const Standby_Sample& s : samples)
    ++by_agent_state[std::make_pair(s.agent, s.state)];
  out.family("standby_standbys", "gauge", "Standbys by state and agent.");
  for (const auto& entry : by_agent_state)
    out.sample("standby_standbys", {{"state", entry.first.second}, {"agent", entry.first.first}}, entry.second);

  // One snapshot feeds both the outcome counters and the histogram.
  const Standby_Metrics::Snapshot m = Standby_Metrics::snapshot();
  out.family("standby_action_outcomes_total", "counter",
             "Actions ended since the daemon started, by action type and result.");
  // Type 0 gets no lines, here or in the histogram.
  for (size_t t = 1; t < Standby_Metrics::TYPES; ++t)
    for (size_t r = 0; r < Standby_Metrics::RESULTS; ++r)
      out.sample("standby_action_outcomes_total",
                 {{"type", standby_action_word(static_cast<int>(t))}, {"result", Standby_Metrics::RESULT_WORDS[r]}},
                 m.outcomes[t][r]);

  out.family("standby_action_duration_seconds", "histogram",
             "How long the actions ended since the daemon started took, by action type.");
  for (size_t t = 1; t < Standby_Metrics::TYPES; ++t)
    {
      const std::string type = standby_action_word(static_cast<int>(t));
      uint64_t cumulative = 0;
      // Runs one past the last bound: the extra slot holds the durations above every bound.
      // Prometheus buckets are cumulative, while the stored counts are per bucket, so stored
      // counts of 2, 3 and 1 are written as 2, 5 and 6.
      for (size_t b = 0; b <= Standby_Metrics::BUCKETS; ++b)
        {
          cumulative += m.buckets[t][b];
          // The test also keeps BUCKET_BOUNDS from being read past its end in the last round.
          const std::string le = b < Standby_Metrics::BUCKETS
                                   ? Prometheus_Text::number(Standby_Metrics::BUCKET_BOUNDS[b])
                                   : std::string("+Inf");
          out.sample("standby_action_duration_seconds_bucket", {{"type", type}, {"le", le}}, cumulative);
        }
      // Converted to double before dividing, which keeps the fraction: 1500 ms gives 1.5.
      out.sample("standby_action_duration_seconds_sum", {{"type", type}},
                 static_cast<double>(m.duration_ms_sum[t]) / 1000.0);
      // After the loop this is the total of all buckets, so the count equals the "+Inf" bucket, as
      // the format requires.
      out.sample("standby_action_duration_seconds_count", {{"type", type}}, cumulative);
    }

  // Read once, so all ages are measured from the same moment.
  const time_t now = Clock::instance()->now();
  out.family("standby_seconds_since_last_successful_sync", "gauge",
             "Seconds since the standby's last successful sync ended; no line for a standby without one.");
  // An end time ahead of the clock gives 0: with now 100 and an end at 105, the unsigned cast of
  // -5 would be a huge age.
  for (const Standby_Sample& s : samples)
    if (s.last_good_sync != 0)
      out.sample("standby_seconds_since_last_successful_sync", {{"id", s.id}, {"agent", s.agent}},
                 static_cast<uint64_t>(now > s.last_good_sync ? now - s.last_good_sync : 0));

  out.family("standby_replay_lag_seconds", "gauge",
             "Replay lag of the standby's target in seconds, as its plug-in measured it.");
  for (const Standby_Sample& s : samples)
    if (!s.lag_seconds.is_null())
      out.sample("standby_replay_lag_seconds", {{"id", s.id}}, as_double(s.lag_seconds));
  out.family("standby_replay_lag_bytes", "gauge",
             "Replay lag of the standby's target in bytes of WAL, as its plug-in measured it.");
  for (const Standby_Sample& s : samples)
    if (!s.lag_bytes.is_null())
      out.sample("standby_replay_lag_bytes", {{"id", s.id}}, as_double(s.lag_bytes));

  // One line per standby, 1 when healthy: an alert rule needs no list of
  // the unhealthy words, and the label says which.
  out.family("standby_healthy", "gauge", "1 when the standby's health is ok, else 0; the label names its health.");
  // A standby whose plug-in says nothing gets value 0 with the label "unknown".
  for (const Standby_Sample& s : samples)
    out.sample("standby_healthy",
               {{"id", s.id}, {"agent", s.agent}, {"health", s.health.empty() ? std::string("unknown") : s.health}},
               static_cast<uint64_t>(s.health == HEALTH_OK ? 1 : 0));
  for (size_t i = 0; i < 3; ++i)
    {
      // Kept in a named string because family() and sample() are given its c_str().
      const std::string family = std::string("standby_") + LAG_NAMES[i];
      out.family(family.c_str(), "gauge", LAG_HELP[i]);
      for (const Standby_Sample& s : samples)
        if (!s.lags[i].is_null())
          out.sample(family.c_str(), {{"id", s.id}}, as_double(s.lags[i]));
    }
  // text() gives a reference into out, so the move avoids copying the whole page; out is not used
  // afterwards.
  return std::move(out.text());
}

Standby_Metrics_Handler::Standby_Metrics_Handler() = default;
Standby_Metrics_Handler::~Standby_Metrics_Handler() = default;

int Standby_Metrics_Handler::handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj)
{
  const JSON_RPC_Request* request = websvcs_request_of(obj, channel);
  if (request == nullptr)
    return -1;
  try
    {
      // Only null params pass: an empty {} or [] is refused too.
      if (!request->params().is_null())
        return channel->send_error(JSON_RPC_E_INVALID_PARAMS, request->id(), "Invalid params",
                                   nlohmann::json{{"reason", "params: expected none"}});
      // Wrapped as a JSON string, so the client must decode the result before handing it on as
      // metrics text.
      nlohmann::json text = standby_metrics_text();
      return websvcs_reply(channel, *request, text);
    }
  catch (const std::exception&)
    {
      // An exception from building the page ends here, so the requester still gets an answer.
      return websvcs_out_of_memory(channel, *request);
    }
}

JSON_RPC_Handler* _make_Standby_Metrics_Handler(JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_websvcs_object<Standby_Metrics_Handler>(gobbler, _gobble_Standby_Metrics_Handler);
}

void _gobble_Standby_Metrics_Handler(void* handler)
{
  // Deletes through the base type the maker returned, which a void pointer no longer tells.
  delete static_cast<JSON_RPC_Handler*>(handler);
}
