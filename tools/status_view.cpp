/*
 * Turns the JSON status objects of a standby into text for the operator. status_table gathers
 * label and value pairs from small helpers, first the known members in a fixed order and then
 * whatever else the object holds, and lays them out once the longest label is known. Helpers
 * answer a missing or mistyped member with an empty text, "-" or -1, and the callers use that to
 * leave a row out or fill it. Progress_View shares the same helpers but keeps state between calls:
 * it remembers the last line shown, so update writes only on a change, and finish closes the
 * display.
 */
#include "tools/status_view.h"

#include "tools/ctl_full_status.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace {

// A string is returned without JSON quotes; other values become compact JSON. The replace handler
// matters: with the default one, dump throws on text that is not valid UTF-8.
std::string text_of(const nlohmann::json& v)
{
  if (v.is_string())
    return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Safe to call on a value that is no object, because find then returns end() and the result is
// empty. A member that is present but null gives the text "null", not an empty string.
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

// Gives "ID (ROLE)". An absent or non-object resource gives an empty value, yet the caller still
// prints its row.
std::string resource(const nlohmann::json& status, const char* name)
{
  auto it = status.find(name);
  if (it == status.end() || !it->is_object())
    return std::string();
  return member(*it, "id") + " (" + member(*it, "role") + ")";
}

// Returns -1 for no usable progress, which callers must keep apart from a real 0. Numbers are held
// within 0 to 100 and the fraction is cut: 99.9 gives 99, 130 gives 100.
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
      // The recursion builds the label on the way down: a member "a" holding {"b": [5, 6]} yields
      // the rows "a.b[0]" with 5 and "a.b[1]" with 6. Empty objects and arrays fall through to the
      // "-" below, so that they still get a row.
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

// Divides by 1024 until the value fits its unit: 1536 becomes "1.5 KiB". The bound on unit stops
// at the last entry, so 2048 TiB stays "2048.0 TiB" instead of reading past the table. Plain bytes
// are shown without a decimal.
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
  // The generic members every plug-in can fill, never a plug-in's own keys.
  auto number = [&](const char* name, double& v) {
    // Returns false and leaves v alone when the member is missing or not a number, so that part is
    // omitted. A negative lag counts as 0.
    auto it = status.find(name);
    if (it == status.end() || !it->is_number())
      return false;
    v = std::max(0.0, it->get<double>());
    return true;
  };
  std::string text;
  double v = 0;
  if (number("lag_seconds", v))
    {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f s", v);
      text = buf;
    }
  // The separator depends on whether text already holds something, so any combination of the three
  // members joins properly: bytes alone give "1.5 KiB", with seconds before them "0.2 s, 1.5 KiB".
  if (number("lag_bytes", v))
    text += (text.empty() ? "" : ", ") + bytes_text(v);
  if (number("lag_transactions", v))
    {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%.0f transactions", v);
      text += (text.empty() ? "" : ", ") + std::string(buf);
    }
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
  // A count below 1 gives an empty text, as a missing one does. status_table relies on this to
  // choose between its two wordings.
  if (!overview.is_object() || it == overview.end() || !it->is_number() || it->get<double>() < 1)
    return std::string();
  return member(overview, "queued") + " queued";
}

std::string health_text(const nlohmann::json& status)
{
  auto it = status.find("health");
  return it != status.end() && it->is_string() ? it->get<std::string>() : std::string("-");
}

// The members standby.status adds (see ctl_full_status.h), when present.
static void overview_rows(Rows& out, const nlohmann::json& status)
{
  if (status.contains("name"))
    row(out, "name", member(status, "name"));
  if (status.contains("agent"))
    row(out, "agent", member(status, "agent"));
  auto sched = status.find("schedule");
  if (sched != status.end() && sched->is_object())
    {
      std::string text = member(*sched, "type");
      // An on_demand schedule shows its type alone; interval and window are added for other types.
      if (member(*sched, "type") != "on_demand")
        {
          auto w = sched->find("window");
          text += ", interval " + member(*sched, "interval");
          if (w != sched->end() && w->is_object())
            text += ", window " + member(*w, "start") + "-" + member(*w, "end") + " UTC";
        }
      row(out, "schedule", text);
    }
  for (const char* side : {"source", "target"})
    {
      auto r = status.find(side);
      if (r != status.end() && r->is_object() && r->contains("host_id"))
        row(out, std::string(side) + " host", member(*r, "host_id"));
    }
  if (status.contains("health"))
    row(out, "health", status["health"].is_string() ? member(status, "health") : std::string("-"));
  // The row appears when any of the three members is present, even if none holds a number. In that
  // case lag_text supplies the "-".
  if (status.contains("lag_seconds") || status.contains("lag_bytes") || status.contains("lag_transactions"))
    row(out, "lag", lag_text(status));
  for (const char* name : {"last_action", "last_sync"})
    {
      auto o = status.find(name);
      // An absent member gets no row, while one that is present but no object, such as null, gets
      // "-" below.
      if (o == status.end())
        continue;
      // The comparison goes through std::string because name is a char pointer, and == on two
      // pointers would compare addresses instead of text.
      const std::string label = name == std::string("last_action") ? "last action" : "last sync";
      if (!o->is_object())
        {
          row(out, label, "-");
          continue;
        }
      std::string text = member(*o, "type") + " " + member(*o, "result") + ", ended " + member(*o, "ended_at");
      // contains has to come first: indexing a const JSON object with a key it lacks is undefined.
      if (o->contains("duration_ms") && (*o)["duration_ms"].is_number())
        text += " (" + std::to_string((*o)["duration_ms"].get<long long>()) + " ms)";
      row(out, label, text);
      const std::string reason = member(*o, "reason");
      if (!reason.empty())
        row(out, label + " reason", first_line(reason));
    }
}

std::string status_table(const std::string& id, const nlohmann::json& status, const nlohmann::json& given)
{
  // The full status carries the standby.status members itself.
  const nlohmann::json& overview = given.is_object() ? given : status;
  Rows out;
  row(out, "standby", id);
  row(out, "state", member(status, "state"));
  row(out, "enabled", member(status, "enabled"));
  row(out, "source", resource(status, "source"));
  row(out, "target", resource(status, "target"));
  int p = progress_of(status);
  // Tests for 0 or more, so that an action which has just begun shows "0%", while -1 leaves the
  // row out.
  if (p >= 0)
    row(out, "progress", std::to_string(p) + "%");
  const std::string running = running_text(overview);
  if (!running.empty())
    row(out, "running", running);
  // Calls waiting for the running action (a call on a busy standby waits).
  const std::string queued = queued_text(overview);
  if (!queued.empty())
    row(out, "queued", member(overview, "queued") + " calls waiting for the running action");
  else if (overview.is_object() && overview.contains("queued"))
    row(out, "queued", member(overview, "queued"));
  if (status.contains("last_run_time"))
    row(out, "last run", iso_utc(member(status, "last_run_time")));
  // next_run takes precedence over next_run_time. When it is present but not a string, the row
  // shows "-" and the other member is not consulted.
  if (status.contains("next_run"))
    row(out, "next run", status["next_run"].is_string() ? member(status, "next_run") : std::string("-"));
  else if (status.contains("next_run_time"))
    row(out, "next run", iso_utc(member(status, "next_run_time")));
  overview_rows(out, status);
  // What the standby's own type adds, in name order.
  static const std::set<std::string> shown = {
    "state",  "enabled",  "source",    "target",      "progress",   "last_run_time", "next_run_time",
    "id",     "name",     "agent",     "schedule",    "queued",     "last_action",   "last_sync",
    "next_run", "health", "lag_seconds", "lag_bytes", "lag_transactions", "plugin", "running"};
  // A member given a row of its own above must also be listed in shown, or it would be printed a
  // second time here.
  for (auto it = status.begin(); it != status.end(); ++it)
    if (shown.count(it.key()) == 0)
      rows_of(out, it.key(), it.value());
  // And what it adds to the resources (a SQLite file, a PostgreSQL node).
  for (const char* side : {"source", "target"})
    {
      auto r = status.find(side);
      if (r == status.end() || !r->is_object())
        continue;
      // The loop above skips source and target as a whole, so their further members are picked up
      // here under labels such as "source.path". The three names left out already have their place
      // in earlier rows.
      for (auto it = r->begin(); it != r->end(); ++it)
        if (it.key() != "id" && it.key() != "role" && it.key() != "host_id")
          rows_of(out, std::string(side) + "." + it.key(), it.value());
    }
  // The value column starts after at least 16 characters, or after the longest label if that is
  // longer. Since width is no smaller than any label, the subtraction below cannot wrap: "state"
  // gets 16 - 5 + 1 = 12 spaces.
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

// Holds the stream by reference, so the stream must outlive the view. _last starts empty, and as
// every line built by update contains more than that, the first update is shown.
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
      // Integer division rounds the bar down: 45 percent gives 45 * 30 / 100 = 13 marks and 17
      // dashes. Missing progress is drawn as an empty bar at 0%.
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
      // The carriage return moves the cursor back but erases nothing, so a shorter line is filled
      // with spaces to cover the rest of the old one.
      if (_last.size() > shown.size())
        shown.append(_last.size() - shown.size(), ' ');
      _out << '\r' << shown << std::flush;
      // Stores the line without its padding. With the padding in it, the comparison above would
      // not recognise an unchanged status, and the line would be redrawn.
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
  // The bar line was left without a newline, so one is written before the outcome. If no bar was
  // drawn, it would only add a blank line.
  if (_terminal && _drawn)
    _out << '\n';
  _out << _label << ": " << outcome << '\n' << std::flush;
  _drawn = false;
}
