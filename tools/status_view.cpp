#include "tools/status_view.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace {

std::string text_of(const nlohmann::json& v)
{
  if (v.is_string())
    return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string member(const nlohmann::json& obj, const char* name)
{
  auto it = obj.find(name);
  return it == obj.end() ? std::string() : text_of(*it);
}

// Label and value of each row, printed once all are known so that the
// values line up after the longest label.
typedef std::vector<std::pair<std::string, std::string>> Rows;

void row(Rows& out, const std::string& name, const std::string& value)
{
  out.emplace_back(name, value);
}

std::string resource(const nlohmann::json& status, const char* name)
{
  auto it = status.find(name);
  if (it == status.end() || !it->is_object())
    return std::string();
  return member(*it, "id") + " (" + member(*it, "role") + ")";
}

int progress_of(const nlohmann::json& status)
{
  auto it = status.find("progress");
  if (it == status.end() || !it->is_number())
    return -1;
  double p = it->get<double>();
  return static_cast<int>(std::max(0.0, std::min(100.0, p)));
}

// A member the standby's type adds, as labelled rows: an object's members
// under "name.member", an array's elements under "name[i]"; never JSON.
void rows_of(Rows& out, const std::string& name, const nlohmann::json& v)
{
  if (v.is_object() && !v.empty())
    {
      for (auto it = v.begin(); it != v.end(); ++it)
        rows_of(out, name + "." + it.key(), it.value());
      return;
    }
  if (v.is_array() && !v.empty())
    {
      for (size_t i = 0; i < v.size(); ++i)
        rows_of(out, name + "[" + std::to_string(i) + "]", v[i]);
      return;
    }
  if (v.is_object() || v.is_array() || v.is_null())
    row(out, name, "-");
  else
    row(out, name, text_of(v));
}

std::string bytes_text(double bytes)
{
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < sizeof units / sizeof units[0])
    {
      bytes /= 1024;
      ++unit;
    }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  else
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  return text;
}

}  // namespace

std::string lag_text(const nlohmann::json& status)
{
  auto plugin = status.find("plugin");
  if (plugin == status.end() || !plugin->is_object())
    return "-";
  auto pg = plugin->find("pgsql");
  if (pg == plugin->end() || !pg->is_object())
    return "-";
  std::string text;
  auto seconds = pg->find("replay_lag_seconds");
  if (seconds != pg->end() && seconds->is_number())
    {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f s", std::max(0.0, seconds->get<double>()));
      text = buf;
    }
  auto bytes = pg->find("replay_lag_bytes");
  if (bytes != pg->end() && bytes->is_number())
    text += (text.empty() ? "" : ", ") + bytes_text(std::max(0.0, bytes->get<double>()));
  return text.empty() ? "-" : text;
}

std::string running_text(const nlohmann::json& overview)
{
  auto it = overview.is_object() ? overview.find("running") : overview.end();
  if (!overview.is_object() || it == overview.end() || !it->is_object())
    return std::string();
  std::string text = member(*it, "type");
  if (it->contains("seq"))
    text += " (seq " + member(*it, "seq") + ")";
  return text;
}

std::string queued_text(const nlohmann::json& overview)
{
  auto it = overview.is_object() ? overview.find("queued") : overview.end();
  if (!overview.is_object() || it == overview.end() || !it->is_number() || it->get<double>() < 1)
    return std::string();
  return member(overview, "queued") + " queued";
}

std::string status_table(const std::string& id, const nlohmann::json& status, const nlohmann::json& overview)
{
  Rows out;
  row(out, "standby", id);
  row(out, "state", member(status, "state"));
  row(out, "enabled", member(status, "enabled"));
  row(out, "source", resource(status, "source"));
  row(out, "target", resource(status, "target"));
  int p = progress_of(status);
  if (p >= 0)
    row(out, "progress", std::to_string(p) + "%");
  const std::string running = running_text(overview);
  if (!running.empty())
    row(out, "running", running);
  // Calls waiting for the running action (a call on a busy standby waits).
  const std::string queued = queued_text(overview);
  if (!queued.empty())
    row(out, "queued", member(overview, "queued") + " calls waiting for the running action");
  if (status.contains("last_run_time"))
    row(out, "last run", member(status, "last_run_time"));
  if (status.contains("next_run_time"))
    row(out, "next run", member(status, "next_run_time"));
  // What the standby's own type adds, in name order.
  static const std::set<std::string> shown = {"state", "enabled", "source", "target", "progress", "last_run_time",
                                               "next_run_time"};
  for (auto it = status.begin(); it != status.end(); ++it)
    if (shown.count(it.key()) == 0)
      rows_of(out, it.key(), it.value());
  // And what it adds to the resources (a SQLite file, a PostgreSQL node).
  for (const char* side : {"source", "target"})
    {
      auto r = status.find(side);
      if (r == status.end() || !r->is_object())
        continue;
      for (auto it = r->begin(); it != r->end(); ++it)
        if (it.key() != "id" && it.key() != "role")
          rows_of(out, std::string(side) + "." + it.key(), it.value());
    }
  size_t width = 16;
  for (const auto& r : out)
    width = std::max(width, r.first.size());
  std::ostringstream text;
  for (const auto& r : out)
    text << r.first << std::string(width - r.first.size() + 1, ' ') << r.second << '\n';
  return text.str();
}

bool action_running(const nlohmann::json& status)
{
  static const std::set<std::string> working = {"creating", "create_canceling", "syncing", "sync_canceling",
                                                 "switching", "switch_canceling", "activating",
                                                 "activate_canceling", "removing"};
  return working.count(member(status, "state")) != 0 || status.contains("progress");
}

Progress_View::Progress_View(std::ostream& out, bool terminal, const std::string& label)
  : _out(out), _terminal(terminal), _label(label), _drawn(false)
{
}

void Progress_View::update(const nlohmann::json& status)
{
  const std::string state = member(status, "state");
  const int p = progress_of(status);
  if (_terminal)
    {
      const int width = 30;
      const int filled = p < 0 ? 0 : p * width / 100;
      std::string bar(static_cast<size_t>(filled), '#');
      bar.append(static_cast<size_t>(width - filled), '-');
      char pct[16];
      std::snprintf(pct, sizeof pct, "%3d%%", p < 0 ? 0 : p);
      std::string line = _label + " [" + bar + "] " + pct + " " + state;
      if (line == _last)
        return;
      // Pad over a longer previous line.
      std::string shown = line;
      if (_last.size() > shown.size())
        shown.append(_last.size() - shown.size(), ' ');
      _out << '\r' << shown << std::flush;
      _last = line;
      _drawn = true;
      return;
    }
  std::string line = _label + ": " + state;
  if (p >= 0)
    line += " " + std::to_string(p) + "%";
  if (line == _last)
    return;
  _out << line << '\n' << std::flush;
  _last = line;
}

void Progress_View::finish(const std::string& outcome)
{
  if (_terminal && _drawn)
    _out << '\n';
  _out << _label << ": " << outcome << '\n' << std::flush;
  _drawn = false;
}
