// A switch or an activation that the daemon died in: at the next start,
// before any action, the pair is settled from what the copy record and the
// servers say, so that exactly one server of it takes writes.
#include "plugins/mariadb/mariadb_standby.h"

#include "plugins/mariadb/mariadb_gtid.h"

bool Mariadb_Standby::finish_promotion(const Mariadb_Settings& s, const Mariadb_Side& old_primary,
                                       const Mariadb_Side& next, const Mariadb_Copy_Record::Copy& rec,
                                       Mariadb_Connection& n, std::string& done)
{
  std::string ro;
  if (!n.value("SELECT @@read_only", ro))
    {
      log_error("cannot ask " + next.address() + " whether it takes writes: " + n.error());
      return false;
    }
  if (ro == "0")
    {
      done = next.address() + " had been promoted and serves";
      return true;
    }
  // The old primary took no writes since its fence: what it had then is
  // applied first (given 10 s, as at the activation), then the promotion.
  const std::string pos = mariadb_gtid::position_of(rec.fence_gtid_state);
  if (!pos.empty() && !wait_position(s, n, nullptr, next, pos, 10))
    log_warning("the replica " + next.address() + " did not apply the old primary's fenced position " + pos +
                "; what it lacks of it is not on the new primary");
  if (!promote(n, next))
    return false;
  done = next.address() + " was promoted now" + (pos.empty() ? std::string() : " (it applied up to " + pos + ")");
  return true;
}

std::string Mariadb_Standby::interrupted_i(Action_Type type)
{
  if (type != TYPE_SWITCH && type != TYPE_ACTIVATE)
    {
      std::lock_guard<std::mutex> g(_failure_lock);
      return type == TYPE_CREATE ? _failure : std::string();
    }
  const std::string action = type == TYPE_SWITCH ? "switch" : "activate";
  try
    {
      Mariadb_Settings s;
      Mariadb_Copy_Record::Copy rec;
      std::string why;
      if (!settings(s))
        return "the " + action + " is not settled: its settings are refused (see the log)";
      if (!Mariadb_Copy_Record(def_id()).load(rec, why))
        return "the " + action + " is not settled: cannot read the copy record: " + why;
      Mariadb_Side* in_record = rec.data_dir == s.source.data_dir   ? &s.source
                                : rec.data_dir == s.target.data_dir ? &s.target
                                                                    : nullptr;
      if (rec.status != Mariadb_Copy_Record::COMPLETE || in_record == nullptr)
        return "the " + action + " is not settled: the copy record names no server of the pair";
      Mariadb_Side* other = in_record == &s.source ? &s.target : &s.source;
      const bool other_is_source = other == &s.source;
      if (!in_record->load_option_file(why) || !other->load_option_file(why))
        return "the " + action + " is not settled: " + why;
      if (rec.fenced)
        {
          // The old primary was recorded fenced: it takes no writes, and the
          // other server is to serve.
          Mariadb_Connection n;
          std::string done;
          if ((server_pid(*other) == 0 && !start_server(s, *other)) || !connect(n, s, *other, 10) ||
              !finish_promotion(s, *in_record, *other, rec, n, done))
            return "the old primary " + in_record->address() + " was fenced, but " + other->address() +
                   " could not be promoted (see the log); no server of the pair takes writes: sync to finish it";
          roles(other_is_source, Role_Error);
          raise_fence_alert(*in_record, action, server_pid(*in_record) == 0,
                            fence_note(in_record->address(), in_record->data_dir, action, rec.fence_how));
          log_warning("the " + action + " cut short is finished: " + done);
          return done + "; the old primary " + in_record->address() + " is fenced (" + rec.fence_how +
                 "): a sync rejoins it";
        }
      if (type == TYPE_ACTIVATE)
        {
          // Stopped before the fence was recorded: the activation is made
          // again (its fence first), as the operator asked. What the old
          // primary was found in tells how far the first one came.
          std::string found = "the old primary " + other->address() + " was not running";
          if (server_pid(*other) != 0)
            {
              Mariadb_Connection o;
              std::string ro;
              found = !o.open(s.admin(*other, 5)) || !o.value("SELECT @@read_only", ro)
                        ? "the old primary " + other->address() + " did not answer"
                        : ro == "1" ? "the old primary " + other->address() + " was read-only: its fence had begun"
                                    : "the old primary " + other->address() + " still took writes";
            }
          _in_action = true;
          _action_cause.clear();
          const bool ok = do_activate(s);
          _in_action = false;
          if (!ok)
            return found + "; the activation could not be finished: " + _action_cause;
          log_warning("the activation cut short before its fence is finished");
          Mariadb_Copy_Record::Copy now;
          Mariadb_Copy_Record(def_id()).load(now, why);
          return "it stopped before the old primary was recorded fenced (" + found + ") and was made again: " +
                 other->address() + " is fenced (" + (now.fence_how.empty() ? "?" : now.fence_how) + "), " +
                 in_record->address() + " serves now";
        }
      // A switch stopped before its record: the replica was not promoted.
      // The old primary, read-only since the switch began, takes writes
      // again once the replica is seen read-only.
      Mariadb_Connection o, r;
      std::string old_ro, replica_ro;
      if (server_pid(*other) == 0 || !o.open(s.admin(*other, 5)) || !o.value("SELECT @@read_only", old_ro))
        return "the old primary " + other->address() + " does not answer; the switch is left as it stopped (the "
               "replica " + in_record->address() + " was not promoted)";
      if (old_ro == "0")
        return "it had not begun: " + other->address() + " takes writes";
      if (server_pid(*in_record) == 0 || !r.open(s.admin(*in_record, 5)) ||
          !r.value("SELECT @@read_only", replica_ro) || replica_ro != "1")
        return "the replica " + in_record->address() + " does not answer as a read-only replica; " +
               other->address() + " is left read-only: look at both before writing to either";
      if (!o.exec("SET GLOBAL read_only=OFF"))
        return "cannot make " + other->address() + " writable again: " + o.error();
      log_warning("the switch cut short before the promotion is undone: " + other->address() + " takes writes again");
      return "it stopped before the promotion: " + other->address() + " takes writes again, " +
             in_record->address() + " still replicates from it";
    }
  catch (const std::exception& e)
    {
      return "the " + action + " is not settled: " + e.what();
    }
}
