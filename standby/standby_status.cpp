#include "standby/standby_status.h"

#include "standby/standby.h"
#include "standby/standby_def.h"
#include "standby/standby_health.h"
#include "standby/standby_peer_reach.h"
#include "standby/standby_status_parts.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

namespace {

// What a missing definition shows: a reference, so that "d ? d->x() : NONE"
// copies no string.
const std::string NONE;

const char* schedule_word(Standby_Def::Schedule::Type t)
{
  switch (t)
    {
    case Standby_Def::Schedule::TYPE_HOURLY: return "hourly";
    case Standby_Def::Schedule::TYPE_CONTINUOUS: return "continuous";
    default: return "on_demand";
    }
}

std::string time_of_day(unsigned seconds)
{
  // "%02u:%02u:%02u" of hours (mod 100), minutes, seconds, without printf:
  // a status of thousands writes two per standby.
  const unsigned parts[3] = {(seconds / 3600) % 100, (seconds / 60) % 60, seconds % 60};
  char buf[8] = {0, 0, ':', 0, 0, ':', 0, 0};
  for (int i = 0; i < 3; ++i)
    {
      buf[i * 3] = static_cast<char>('0' + parts[i] / 10);
      buf[i * 3 + 1] = static_cast<char>('0' + parts[i] % 10);
    }
  return std::string(buf, sizeof buf);
}

nlohmann::json outcome_or_null(const Standby_Outcome& o)
{
  return o.empty() ? nlohmann::json() : o.to_json();
}

nlohmann::json resource(const Standby_Def::Resource* r, nlohmann::json& from_info)
{
  // value() throws on a JSON null, so the type is tested first and the role falls back to "None".
  nlohmann::json j = {{"id", r != nullptr ? r->id : std::string()},
                      {"role", from_info.is_object() ? from_info.value("role", std::string("None")) : "None"},
                      {"host_id", r != nullptr ? r->host_id : std::string()}};
  return j;
}

// The text of a value as the reply's dump writes it (compact, invalid UTF-8
// replaced).
void put_value(const nlohmann::json& v, std::string& out)
{
  out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A string as dump writes it; most need no escape and are copied.
void put_string(const std::string& s, std::string& out)
{
  for (char c : s)
    {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\')
        return put_value(nlohmann::json(s), out);
    }
  out += '"';
  out += s;
  out += '"';
}

void put_key(const char* key, std::string& out)
{
  out += '"';
  out += key;
  out += "\":";
}

void put_outcome(const Standby_Outcome& o, std::string& out)
{
  if (o.empty())
    {
      out += "null";
      return;
    }
  // The members by name, as in to_json()'s text.
  out += '{';
  put_key("duration_ms", out);
  out += std::to_string(o.duration_ms);
  out += ',';
  put_key("ended_at", out);
  put_string(utc_time_text(o.ended_at), out);
  if (!o.reason.empty())
    {
      out += ',';
      put_key("reason", out);
      put_string(o.reason, out);
    }
  out += ',';
  put_key("result", out);
  put_string(o.result, out);
  if (o.seq != 0)
    {
      out += ',';
      put_key("seq", out);
      out += std::to_string(o.seq);
    }
  out += ',';
  put_key("started_at", out);
  put_string(utc_time_text(o.started_at), out);
  out += ',';
  put_key("type", out);
  put_string(standby_action_word(o.type), out);
  out += '}';
}


// {"host_id":...,"id":...,"role":  without the role, which follows.
void put_resource_head(const Standby_Def::Resource* r, std::string& out)
{
  out += '{';
  put_key("host_id", out);
  put_string(r != nullptr ? r->host_id : NONE, out);
  out += ',';
  put_key("id", out);
  put_string(r != nullptr ? r->id : NONE, out);
  out += ',';
  put_key("role", out);
}

void put_schedule(const Standby_Def::Schedule& s, std::string& out)
{
  out += "{\"interval\":";
  out += std::to_string(s.interval);
  out += ",\"type\":";
  put_string(schedule_word(s.type), out);
  out += ",\"window\":{\"end\":";
  put_string(time_of_day(s.end), out);
  out += ",\"start\":";
  put_string(time_of_day(s.start), out);
  out += "}}";
}

std::string role_from(nlohmann::json& from_info)
{
  return from_info.is_object() ? from_info.value("role", std::string("None")) : "None";
}

// Members of info() that the base writes; the rest is the concrete type's.
const char* const BASE_MEMBERS[] = {"source", "target", "state", "enabled", "progress", "last_run_time",
                                    "next_run_time"};
// The generic members a plug-in fills (standby/standby_health.h): shown
// beside the base's, not under "plugin".
const char* const LAG_MEMBERS[] = {"lag_bytes", "lag_seconds", "lag_transactions"};   // in name order

}  // namespace

nlohmann::json standby_status_object(Standby& standby)
{
  nlohmann::json info = standby.info();
  Standby_Def_var d = standby.def();

  nlohmann::json j = nlohmann::json::object();
  j["id"] = standby.def_id();
  j["name"] = d ? d->name() : std::string();
  j["agent"] = d ? d->agent() : std::string();
  const bool enabled = d && d->enabled();
  j["enabled"] = enabled;
  if (d)
    {
      const Standby_Def::Schedule& s = d->schedule();
      j["schedule"] = {{"type", schedule_word(s.type)},
                       {"interval", s.interval},
                       {"window", {{"start", time_of_day(s.start)}, {"end", time_of_day(s.end)}}}};
    }
  else
    j["schedule"] = nullptr;
  j["state"] = info.value("state", Standby::state_text(standby.state()));
  j["source"] = resource(d ? &d->source() : nullptr, info["source"]);
  j["target"] = resource(d ? &d->target() : nullptr, info["target"]);
  auto progress = info.find("progress");
  if (progress != info.end())
    j["progress"] = *progress;
  j["queued"] = standby.queued();
  // The action under way, and the history seq its outcome will have: a
  // client that follows it waits for that outcome and no other.
  Standby::Action_Type running = Standby::TYPE_NONE;
  unsigned long long seq = 0;
  if (standby.pending_action(running, seq) && standby.busy())
    j["running"] = {{"type", standby_action_word(running)}, {"seq", seq}};
  j["last_action"] = outcome_or_null(standby.last_action());
  j["last_sync"] = outcome_or_null(standby.last_sync());
  const time_t next = standby.next_run_time();
  const std::string next_text = enabled ? utc_time_text(next) : std::string();
  j["next_run"] = next_text.empty() ? nlohmann::json() : nlohmann::json(next_text);
  Standby_Peer_Reach::Status peer;
  if (d && Standby_Peer_Reach::status(*d, peer))
    j["peer"] = Standby_Peer_Reach::status_json(peer);

  const std::string health = standby_health(info);
  j["health"] = health.empty() ? nlohmann::json() : nlohmann::json(health);
  for (const char* name : LAG_MEMBERS)
    {
      j[name] = standby_lag(info, name);
      info.erase(name);
    }
  info.erase("health");

  for (const char* name : BASE_MEMBERS)
    info.erase(name);
  j["plugin"] = std::move(info);
  return j;
}

void standby_status_text(Standby& standby, std::string& out)
{
  // A type whose info_i only adds members of its own (or nothing) gives
  // them in a small object beside the base's values, read directly; any
  // other, or one that added a member named as the base's, is read from
  // the whole of info() as standby_status_object does.
  Standby::Info_Parts parts;
  nlohmann::json info;
  bool whole = !standby.info_parts(parts, info);
  if (!whole && info.is_object())
    for (const char* name : BASE_MEMBERS)
      whole = whole || info.find(name) != info.end();
  std::string state, source_role, target_role, health;
  nlohmann::json progress;
  bool has_progress = false;
  if (whole)
    {
      info = standby.info();
      health = standby_health(info);
      state = info.value("state", Standby::state_text(standby.state()));
      source_role = role_from(info["source"]);
      target_role = role_from(info["target"]);
      auto p = info.find("progress");
      has_progress = p != info.end();
      if (has_progress)
        progress = std::move(*p);
    }
  else
    {
      state = Standby::state_text(standby.state());
      // standby_health(info) with the state info() would have had.
      health = standby_health(info);
      if (state == "error" && (health.empty() || health == "ok"))
        health = "error";
      source_role = role_desc(parts.source_role);
      target_role = role_desc(parts.target_role);
      has_progress = parts.has_progress;
      if (has_progress)
        progress = parts.progress;
    }
  Standby_Def_var d = standby.def();
  const bool enabled = d && d->enabled();
  const Standby_Status_Parts* parts_of_def = d ? d->status_parts() : nullptr;
  // The members by name, as standby_status_object's text has them.
  out += '{';
  put_key("agent", out);
  if (parts_of_def != nullptr)
    out += parts_of_def->agent;
  else
    put_string(d ? d->agent() : NONE, out);
  out += ',';
  put_key("enabled", out);
  out += enabled ? "true" : "false";
  out += ',';
  put_key("health", out);
  if (health.empty())
    out += "null";
  else
    put_string(health, out);
  out += ',';
  put_key("id", out);
  put_string(standby.def_id(), out);
  out += ',';
  // LAG_MEMBERS are in name order.
  for (const char* name : LAG_MEMBERS)
    {
      put_key(name, out);
      const nlohmann::json lag = standby_lag(info, name);
      if (lag.is_null())
        out += "null";
      else
        put_value(lag, out);
      out += ',';
    }
  Standby_Outcome last_action, last_sync;
  Standby::Action_Type running = Standby::TYPE_NONE;
  unsigned long long seq = 0;
  const bool pending = standby.outcomes(last_action, last_sync, running, seq);
  put_key("last_action", out);
  put_outcome(last_action, out);
  out += ',';
  put_key("last_sync", out);
  put_outcome(last_sync, out);
  out += ',';
  put_key("name", out);
  if (parts_of_def != nullptr)
    out += parts_of_def->name;
  else
    put_string(d ? d->name() : NONE, out);
  out += ',';
  put_key("next_run", out);
  const std::string next_text = enabled ? utc_time_text(standby.next_run_time()) : std::string();
  if (next_text.empty())
    out += "null";
  else
    put_string(next_text, out);
  out += ',';
  // Only for a pair across two hosts; as status_json's dump has it.
  Standby_Peer_Reach::Status peer;
  if (d && Standby_Peer_Reach::status(*d, peer))
    {
      put_key("peer", out);
      out += "{\"epoch\":";
      out += peer.epoch_known ? std::to_string(peer.epoch) : "null";
      out += ',';
      put_key("host_id", out);
      put_string(peer.host_id, out);
      out += ',';
      put_key("reachable", out);
      out += !peer.view.called ? "null" : peer.view.reachable ? "true" : "false";
      out += ',';
      put_key("since", out);
      const std::string since = peer.view.called ? utc_time_text(peer.view.since) : std::string();
      if (since.empty())
        out += "null";
      else
        put_string(since, out);
      out += "},";
    }
  // info() without the base's, the health and the lag members, as dump
  // writes an object: its members in order, each key as a string.
  put_key("plugin", out);
  if (info.is_object())
    {
      out += '{';
      bool first = true;
      for (auto it = info.begin(); it != info.end(); ++it)
        {
          const std::string& key = it.key();
          bool skip = key == "health";
          for (const char* name : BASE_MEMBERS)
            skip = skip || key == name;
          for (const char* name : LAG_MEMBERS)
            skip = skip || key == name;
          if (skip)
            continue;
          if (!first)
            out += ',';
          first = false;
          put_string(key, out);
          out += ':';
          put_value(it.value(), out);
        }
      out += '}';
    }
  else
    put_value(info, out);
  out += ',';
  if (has_progress)
    {
      put_key("progress", out);
      put_value(progress, out);
      out += ',';
    }
  put_key("queued", out);
  out += std::to_string(standby.queued());
  out += ',';
  if (pending && standby.busy())
    {
      put_key("running", out);
      out += "{\"seq\":";
      out += std::to_string(seq);
      out += ",\"type\":";
      put_string(standby_action_word(running), out);
      out += "},";
    }
  put_key("schedule", out);
  if (parts_of_def != nullptr)
    out += parts_of_def->schedule;
  else if (d)
    put_schedule(d->schedule(), out);
  else
    out += "null";
  out += ',';
  put_key("source", out);
  if (parts_of_def != nullptr)
    out += parts_of_def->source;
  else
    put_resource_head(d ? &d->source() : nullptr, out);
  put_string(source_role, out);
  out += "},";
  put_key("state", out);
  put_string(state, out);
  out += ',';
  put_key("target", out);
  if (parts_of_def != nullptr)
    out += parts_of_def->target;
  else
    put_resource_head(d ? &d->target() : nullptr, out);
  put_string(target_role, out);
  out += "}}";
}

Standby_Status_Parts* standby_status_parts_made(const Standby_Def& d)
{
  try
    {
      std::unique_ptr<Standby_Status_Parts> p(new Standby_Status_Parts);
      put_string(d.agent(), p->agent);
      put_string(d.name(), p->name);
      put_schedule(d.schedule(), p->schedule);
      put_resource_head(&d.source(), p->source);
      put_resource_head(&d.target(), p->target);
      return p.release();
    }
  catch (const std::exception&)
    {
      return nullptr;   // written from the definition each time instead
    }
}
