// A pair across two hosts: its sides, the guard every action and far step
// runs in, the record of a switch in doubt, and the status.
#include "plugins/pgsql/pgsql_pair_standby.h"

#include "contracts/host_id.h"
#include "contracts/simple_reactor.h"
#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_standby_internal.h"
#include "standby/standby_far_step.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace pgsql_standby_detail;

namespace {

std::string doubt_path(const std::string& def_id)
{
  return Pgsql_Clone_Record::state_dir() + "/pair_op_" + def_id + ".json";
}

std::string this_host()
{
  const char* self = Host_ID::instance()->c_str();
  return self != nullptr ? self : "";
}

}  // namespace

Pgsql_Pair_Standby::Pgsql_Pair_Standby(Standby_Def_var def, const Pgsql_Creator_Conf& conf)
  : Pgsql_Standby(def, conf, Cross_Host())
{
  // A clone into this host that a stop cut short stays recorded unfinished
  // (the clone record): the step "clone" of the next create discards it and
  // clones again, and a wait for replay refuses it. Its state here is not
  // put in Error: no action of this host's would clear it.
  reconcile_promoted();
  // Between actions this host's own cluster is watched (pgsql_health.cpp).
  if (activity() != nullptr && def)
    {
      const ACE_Time_Value every(HEALTH_SECONDS);
      _health_armed = Simple_Reactor::instance()->schedule_timer(&_health, nullptr, every, every) != -1;
    }
  Doubt d;
  std::string why;
  if (def && load_doubt(def_id(), d, why) && !d.op.empty())
    {
      std::lock_guard<std::mutex> g(_failure_lock);
      _failure = "switch in doubt: operation " + d.op + " (promote) on host " + d.host + " was not answered; the "
                 "old primary stays stopped and fenced until host " + d.host + " says what became of it";
    }
}

Pgsql_Pair_Standby::~Pgsql_Pair_Standby()
{
  // The health timer's callbacks use this object: none runs from here on.
  if (_health_armed)
    {
      Simple_Reactor::instance()->cancel_timer(&_health);
      Simple_Reactor::instance()->fence();
      _health_armed = false;
    }
  // The fence thread takes the standby's lock: it ends before close().
  if (_fence_thread.joinable())
    _fence_thread.join();
  close();
}

// ---------------------------------------------------------------------------
// Sides and roles

Pgsql_Pair_Standby::Sides Pgsql_Pair_Standby::sides_of(Pgsql_Settings& s) const
{
  Standby_Def_var d = def();
  Sides sd{nullptr, nullptr, false, std::string()};
  if (!d)
    return sd;
  if (s.here == Pgsql_Settings::HERE_SOURCE)
    sd = Sides{&s.source, &s.target, true, d->target().host_id};
  else if (s.here == Pgsql_Settings::HERE_TARGET)
    sd = Sides{&s.target, &s.source, false, d->source().host_id};
  return sd;
}

bool Pgsql_Pair_Standby::local_is_primary(const Sides& sd) const
{
  const Role mine = role_of(sd.local_is_source);
  // Before the create nothing has a role: the source's host is the one
  // that acts.
  if (mine == Role_None && role_of(!sd.local_is_source) == Role_None)
    return sd.local_is_source;
  return mine == Role_Primary;
}

void Pgsql_Pair_Standby::set_role(Role source, Role target)
{
  if (!_keep_epoch)
    {
      Pgsql_Standby::set_role(source, target);
      return;
    }
  // set_role_keeping_epoch calls set_role again: the flag is down meanwhile.
  _keep_epoch = false;
  set_role_keeping_epoch(source, target);
  _keep_epoch = true;
}

void Pgsql_Pair_Standby::set_roles(const Sides& sd, Role local, Role far)
{
  if (sd.local_is_source)
    set_role(local, far);
  else
    set_role(far, local);
}

std::string Pgsql_Pair_Standby::new_op_id(const char* action) const
{
  uuid_t u;
  uuid_generate(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(action) + "-" + text;
}

Pgsql_Cluster_Files_Settings Pgsql_Pair_Standby::own_settings(const Pgsql_Settings& s, const Pgsql_Side& standby) const
{
  // A clone or a rewind brings the other host's listen address and socket
  // directory along: this host's cluster listens on its own address.
  std::string host = standby.host;
  if (host.size() > 2 && host.front() == '[')
    host = host.substr(1, host.size() - 2);
  // No socket by default: a socket inside the data directory would be
  // listed by pg_rewind --source-server and break its copy, and one shared
  // directory could hold both hosts' sockets where they share a file system.
  return {{"listen_addresses", host}, {"unix_socket_directories", s.socket_dir}};
}

void Pgsql_Pair_Standby::reconcile_promoted()
{
  // A promote step that this daemon's stop cut short after the server
  // left recovery set no roles: the record says Standby of a primary. The
  // server is what counts, or a later newer epoch would never fence it.
  try
    {
      if (activity() == nullptr)
        return;
      Standby_Def_var d = def();
      Pgsql_Settings s;
      std::string why;
      if (!d || !Pgsql_Settings::load(*d, _conf, s, why) || (!s.passfile.empty() && !s.open_passfile(why)))
        return;
      Sides sd = sides_of(s);
      if (sd.local == nullptr || role_of(sd.local_is_source) != Role_Standby ||
          Pgsql_Cluster_Files(sd.local->data_dir, s.user).server_pid() == 0)
        return;
      Pgsql_Endpoint ep = s.endpoint(*sd.local, 2);
      ep.limit_ms = 3000;
      Pgsql_Connection c;
      std::string rec;
      if (!c.open(ep) || !c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "f")
        return;
      log_warning(sd.local->address() + " serves as a primary although this host's record says it is the standby (a "
                  "promotion cut short by a stop of this daemon): the record follows the server");
      ACE_Write_Guard<lock_type> guard(_lock);
      // The step ran at its caller's epoch, which this host holds already.
      Scoped_Flag keep(_keep_epoch);
      set_roles(sd, Role_Primary, Role_Standby);
      // The old primary follows through the slot the step did not make.
      ensure_slot(c, s);
    }
  catch (...)
    {
    }
}

// ---------------------------------------------------------------------------
// Guards

bool Pgsql_Pair_Standby::pair_guarded(const char* action, bool on_primary_host, Step step)
{
  begin_guarded();
  bool ok = false;
  const bool either = step == &Pgsql_Pair_Standby::pair_remove;
  try
    {
      Pgsql_Settings s;
      if (settings(s))
        {
          Sides sd = sides_of(s);
          if (sd.local == nullptr)
            log_error(std::string("neither cluster of the pair is on this host (") + this_host() + "); the " +
                      action + " runs on their hosts");
          else
            {
              _far_address = sd.far->address();
              const bool primary_here = local_is_primary(sd);
              if (step == &Pgsql_Pair_Standby::pair_create && !sd.local_is_source)
                {
                  // The target's host makes its copy when the source's host
                  // asks (step "clone"): its own create has nothing to do.
                  log_info("the source is on host " + sd.far_host + ", whose create clones into this host; nothing "
                           "to create here");
                  ok = true;
                }
              else if (!either && primary_here != on_primary_host)
                log_error(std::string("the ") + action + " of standby " + def_id() + " runs on host " + sd.far_host +
                          (on_primary_host ? " (its primary's host)" : " (its standby's host)"));
              else
                ok = settle_doubt(s, sd, action) && (this->*step)(s, sd);
            }
        }
      if (ok)
        log_info(std::string(action) + " done");
      else
        log_error(std::string(action) + " failed");
    }
  catch (const std::exception& e)
    {
      log_error(std::string(action) + " failed: " + e.what());
    }
  catch (...)
    {
      log_error(std::string(action) + " failed");
    }
  return end_guarded(action, ok);
}

bool Pgsql_Pair_Standby::far_guarded(Far_Step& far, Step step, bool caller_is_primary_host)
{
  begin_guarded();
  _far_step = &far;
  _far_args = &far.args();
  _far_caller = far.caller();
  bool ok = false;
  try
    {
      Pgsql_Settings s;
      if (settings(s))
        {
          Sides sd = sides_of(s);
          if (sd.local == nullptr)
            log_error("neither cluster of the pair is on this host (" + this_host() + ")");
          else if (far.caller() != sd.far_host)
            {
              log_error("step \"" + far.step() + "\" asked by host " + far.caller() + ", which is not the other host "
                        "of this pair (" + sd.far_host + ")");
              far.refuse(_action_cause);
            }
          else
            {
              _far_address = sd.far->address();
              // The caller must hold the role its step needs: a host that
              // is behind never makes this one act on an old picture.
              const bool caller_primary = !local_is_primary(sd);
              if (caller_primary != caller_is_primary_host)
                {
                  log_error("step \"" + far.step() + "\" runs for the host of the " +
                            (caller_is_primary_host ? "primary" : "standby") + ", and host " + far.caller() +
                            " is not that by this host's record");
                  far.refuse(_action_cause);
                }
              else
                {
                  // Taken on: the caller's start answers from here.
                  far.progress(0, "step \"" + far.step() + "\" started on this host");
                  ok = (this->*step)(s, sd);
                  if (ok)
                    log_info("step \"" + far.step() + "\" (operation " + far.op_id() + ") for host " + far.caller() +
                             " done");
                }
            }
        }
    }
  catch (const std::exception& e)
    {
      log_error("step \"" + far.step() + "\" failed: " + e.what());
    }
  catch (...)
    {
      log_error("step \"" + far.step() + "\" failed");
    }
  if (!ok)
    far.why = _action_cause.empty() ? "step \"" + far.step() + "\" failed" : _action_cause;
  _far_step = nullptr;
  _far_args = nullptr;
  _in_action = false;
  _cancel_ignored = false;
  _acting = false;
  _replication.invalidate();
  return ok;
}

bool Pgsql_Pair_Standby::create_i()
{
  _action_result = pair_guarded("create", true, &Pgsql_Pair_Standby::pair_create);
  return _action_result;
}

bool Pgsql_Pair_Standby::sync_i()
{
  _action_result = pair_guarded("sync", true, &Pgsql_Pair_Standby::pair_sync);
  return _action_result;
}

bool Pgsql_Pair_Standby::switch_i()
{
  _action_result = pair_guarded("switch", true, &Pgsql_Pair_Standby::pair_switch);
  return _action_result;
}

bool Pgsql_Pair_Standby::activate_i()
{
  _action_result = pair_guarded("activate", false, &Pgsql_Pair_Standby::pair_activate);
  return _action_result;
}

bool Pgsql_Pair_Standby::open_readonly_i()
{
  _action_result = pair_guarded("open read-only", false, &Pgsql_Pair_Standby::pair_open_readonly);
  return _action_result;
}

bool Pgsql_Pair_Standby::remove_i()
{
  _action_result = pair_guarded("remove", true, &Pgsql_Pair_Standby::pair_remove);
  return _action_result;
}

bool Pgsql_Pair_Standby::clean_up_i()
{
  const bool ok = pair_guarded("remove", true, &Pgsql_Pair_Standby::pair_remove);
  // The removal's caller is told why (the other host not reached, a copy
  // that is not this standby's), not only the log.
  if (!ok)
    {
      std::lock_guard<std::mutex> g(_failure_lock);
      clean_up_failed(_failure.empty() ? std::string("the removal failed") : _failure);
    }
  return ok;
}

bool Pgsql_Pair_Standby::far_step_i(Far_Step& step)
{
  const std::string& name = step.step();
  if (name == "clone")
    return far_guarded(step, &Pgsql_Pair_Standby::step_clone, true);
  if (name == "wait_replay")
    return far_guarded(step, &Pgsql_Pair_Standby::step_wait_replay, true);
  if (name == "promote")
    return far_guarded(step, &Pgsql_Pair_Standby::step_promote, true);
  if (name == "fence")
    return far_guarded(step, &Pgsql_Pair_Standby::step_fence, false);
  if (name == "remove")
    return far_guarded(step, &Pgsql_Pair_Standby::step_remove, true);
  step.refuse("unknown step \"" + name + "\" (the PostgreSQL plug-in runs clone, wait_replay, promote, fence, remove)");
  return false;
}

// ---------------------------------------------------------------------------
// The record of a switch in doubt

bool Pgsql_Pair_Standby::load_doubt(const std::string& def_id, Doubt& d, std::string& why)
{
  d = Doubt();
  std::ifstream in(doubt_path(def_id));
  if (!in)
    return true;
  try
    {
      nlohmann::json j = nlohmann::json::parse(in);
      d.op = j.at("op").get<std::string>();
      d.host = j.at("host").get<std::string>();
      d.checkpoint = j.value("checkpoint", std::string());
      return true;
    }
  catch (const std::exception& e)
    {
      why = doubt_path(def_id) + " cannot be read: " + e.what();
      return false;
    }
}

bool Pgsql_Pair_Standby::store_doubt(const std::string& def_id, const Doubt& d, std::string& why)
{
  const nlohmann::json j = {{"op", d.op}, {"host", d.host}, {"checkpoint", d.checkpoint}};
  return pgsql_replace_file(doubt_path(def_id), j.dump() + "\n", why);
}

bool Pgsql_Pair_Standby::erase_doubt(const std::string& def_id, std::string& why)
{
  return pgsql_remove_file(doubt_path(def_id), why);
}

bool Pgsql_Pair_Standby::lsn_value(const std::string& lsn, unsigned long long& v)
{
  const size_t slash = lsn.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= lsn.size() || lsn.size() > 17)
    return false;
  for (size_t i = 0; i < lsn.size(); ++i)
    if (i != slash && !std::isxdigit(static_cast<unsigned char>(lsn[i])))
      return false;
  const unsigned long long hi = std::strtoull(lsn.substr(0, slash).c_str(), nullptr, 16);
  const unsigned long long lo = std::strtoull(lsn.substr(slash + 1).c_str(), nullptr, 16);
  if (hi > 0xffffffffULL || lo > 0xffffffffULL)
    return false;
  v = (hi << 32) | lo;
  return true;
}

std::string Pgsql_Pair_Standby::fork_point(const std::string& output)
{
  const std::string label = "servers diverged at WAL location ";
  const size_t p = output.find(label);
  if (p == std::string::npos)
    return "";
  const size_t b = p + label.size();
  const size_t e = output.find_first_of(" \n\r", b);
  const std::string lsn = output.substr(b, e == std::string::npos ? std::string::npos : e - b);
  unsigned long long v = 0;
  return lsn_value(lsn, v) ? lsn : std::string();
}

// ---------------------------------------------------------------------------
// Status and start-up

bool Pgsql_Pair_Standby::info_i(nlohmann::json& info)
{
  if (!Pgsql_Standby::info_i(info))
    return false;
  try
    {
      Standby_Def_var d = def();
      if (!d || !info.contains("pgsql"))
        return true;
      const std::string me = this_host();
      nlohmann::json pair = {{"this_host", me},
                             {"local", d->source().host_id == me ? "source" : "target"},
                             {"far_host", d->source().host_id == me ? d->target().host_id : d->source().host_id}};
      Doubt doubt;
      std::string why;
      if (load_doubt(def_id(), doubt, why) && !doubt.op.empty())
        pair["switch_in_doubt"] = doubt.op;
      info["pgsql"]["pair"] = pair;
    }
  catch (...)
    {
      return false;
    }
  return true;
}

bool Pgsql_Pair_Standby::confirm_roles_i(Role& source, Role& target, std::string& why)
{
  try
    {
      Standby_Def_var d = def();
      Pgsql_Clone_Record::Copy rec;
      if (!d || !Pgsql_Clone_Record(def_id()).load(rec, why))
        return false;
      const std::string me = this_host();
      const bool local_is_source = d->source().host_id == me;
      const std::string& local_dir = local_is_source ? d->source().data_dir : d->target().data_dir;
      if (rec.status != Pgsql_Clone_Record::COMPLETE || rec.data_dir != local_dir)
        {
          why = "the clone record " + Pgsql_Clone_Record(def_id()).path() + " names no copy on this host; the roles "
                "of a pair across hosts are confirmed by the host that holds the standby";
          return false;
        }
      const Role local = rec.fenced ? Role_Error : Role_Standby;
      source = local_is_source ? local : Role_Primary;
      target = local_is_source ? Role_Primary : local;
      return true;
    }
  catch (const std::exception& e)
    {
      why = e.what();
      return false;
    }
}

std::string Pgsql_Pair_Standby::interrupted_i(Action_Type type)
{
  try
    {
      Doubt doubt;
      std::string why;
      if (load_doubt(def_id(), doubt, why) && !doubt.op.empty())
        {
          Pgsql_Settings s;
          if (!settings(s))
            return "a switch (operation " + doubt.op + ") was under way; its settings are refused now";
          Sides sd = sides_of(s);
          if (sd.local == nullptr)
            return "";
          _far_address = sd.far->address();
          // The switch cut short raised its epoch already.
          Scoped_Flag keep(_keep_epoch);
          const bool settled = settle_doubt(s, sd, nullptr);
          return settled ? "the switch (operation " + doubt.op + ") was settled with host " + doubt.host
                         : "the switch (operation " + doubt.op + ") is still in doubt: host " + doubt.host +
                             " did not say what became of it";
        }
      if (type == TYPE_CREATE)
        return "the create did not finish; the copy on the other host is known there as unfinished, and the next "
               "create clones again";
    }
  catch (...)
    {
    }
  return "";
}

bool Pgsql_Pair_Standby::removal_plan_i(std::vector<Standby_Removal_Step>& steps)
{
  try
    {
      Standby_Def_var d = def();
      if (!d)
        return false;
      const std::string me = this_host();
      const bool local_is_source = d->source().host_id == me;
      const Standby_Def::Resource& local = local_is_source ? d->source() : d->target();
      const Standby_Def::Resource& far = local_is_source ? d->target() : d->source();
      const Role mine = role_of(local_is_source);
      if (mine == Role_Primary)
        {
          steps.push_back({"ask", "host " + far.host_id, "to delete its copy " + far.data_dir});
          steps.push_back({"drop", "slot on " + local.address, "the standby's replication slot"});
        }
      else if (mine == Role_Standby)
        steps.push_back({"delete", local.data_dir, "the standby copy on this host"});
      return true;
    }
  catch (...)
    {
      return false;
    }
}
