// The waits of the PostgreSQL standby's actions: what they watch, and the
// one place that decides when a wait or a tool run stops early.
#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_standby_internal.h"
#include "standby/standby_far_step.h"

#include <chrono>
#include <thread>

using namespace pgsql_standby_detail;

namespace {

long now_ms()
{
  return static_cast<long>(
    std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch()).count());
}

// Lines of a server log that say it cannot go on: the cause is named in the
// failure, not left in the server's log.
bool fatal_line(const std::string& line)
{
  return line.find("No space left on device") != std::string::npos || line.find("PANIC:") != std::string::npos;
}

}  // namespace

Pgsql_Standby::Watch Pgsql_Standby::watch(const Pgsql_Side* primary, const Pgsql_Side* standby)
{
  Watch w;
  w.primary = primary;
  w.standby = standby;
  return w;
}

bool Pgsql_Standby::stop_requested(const Pgsql_Settings& s, Watch& w, std::string& why)
{
  // The operator's cancel, at once: the tool is stopped and the action
  // cleans up what it had begun, as for a server that stopped. Not past an
  // action's point of no return, nor while it undoes what it did: a cancel
  // there would leave the pair without a primary.
  if (!_cancel_ignored && (cancel_requested() || (_far_step != nullptr && _far_step->cancel_requested())))
    {
      w.stopped = "cancel";
      why = "cancelled by the operator";
      return true;
    }
  const long now = now_ms();
  if (now < w.next_check_ms)
    return false;
  w.next_check_ms = now + 100;
  // The other host's cluster is no file of this host: its tool, its
  // connection or its host tells when it stops.
  auto here = [this](const Pgsql_Side* side) { return side != nullptr && side->address() != _far_address; };
  if (here(w.standby))
    {
      Pgsql_Cluster_Files files(w.standby->data_dir, s.user);
      // Only what the standby's server logged since the wait began.
      if (w.log_offset < 0)
        w.log_offset = files.size_of(SERVER_LOG);
      std::string text = files.read_from(SERVER_LOG, w.log_offset, 1 << 20);
      w.log_offset += static_cast<long long>(text.size());
      text = w.log_partial + text;
      size_t pos = 0, nl;
      while ((nl = text.find('\n', pos)) != std::string::npos)
        {
          const std::string line = text.substr(pos, nl - pos);
          pos = nl + 1;
          if (fatal_line(line))
            {
              w.stopped = "standby";
              why = "the standby " + w.standby->address() + " cannot go on: " + line;
              return true;
            }
        }
      w.log_partial = text.substr(pos, 4096);
      if (files.server_pid() == 0)
        {
          w.stopped = "standby";
          why = "the standby at " + w.standby->address() + " stopped: no server runs in " + w.standby->data_dir;
          return true;
        }
    }
  if (here(w.primary) && Pgsql_Cluster_Files(w.primary->data_dir, s.user).server_pid() == 0)
    {
      w.stopped = "primary";
      why = "primary at " + w.primary->address() + " does not answer: no server runs in " + w.primary->data_dir;
      return true;
    }
  if (here(w.server) && Pgsql_Cluster_Files(w.server->data_dir, s.user).server_pid() == 0)
    {
      w.stopped = "server";
      why = "the server at " + w.server->address() + " does not answer: no server runs in " + w.server->data_dir;
      return true;
    }
  return false;
}

bool Pgsql_Standby::wait_for(const Pgsql_Settings& s, Watch& w, int seconds, const std::function<bool()>& done,
                             std::string& why, int interval_ms)
{
  const Steady::time_point end = Steady::now() + std::chrono::seconds(seconds);
  for (;;)
    {
      if (done())
        return true;
      if (stop_requested(s, w, why))
        return false;
      if (Steady::now() >= end)
        {
          why = "not within " + std::to_string(seconds) + " s";
          return false;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
}
