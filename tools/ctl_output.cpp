/*
 * Turns results, failures and events into what standbyctl writes. The shorter forms of fail and
 * usage_error all end in the fail that takes a Ctl_Failure; it hands the JSON choice and both
 * streams to report_failure, and the exit status comes back up the same chain. JSON and tables are
 * written to standard output and flushed, while the other helpers only build strings for their
 * callers.
 */
#include "tools/ctl_output.h"

#include "tools/ctl_options.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace {

std::string padded(const std::string& text, size_t width)
{
  // Text that fills the width still gets one blank, so that it cannot run into the next column.
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

// Every failure of the program goes out through here.
int fail(const Ctl_Options& o, const Ctl_Failure& f)
{
  return report_failure(f, o.json, std::cout, std::cerr);
}

int fail(const Ctl_Options& o, int status, const std::string& message)
{
  return fail(o, Ctl_Failure::of(status, message));
}

int usage_error(const Ctl_Options& o, const std::string& message)
{
  return fail(o, CTL_USAGE, message + " (try --help)");
}

void print_json(const nlohmann::json& v)
{
  // With the replace handler invalid UTF-8 comes out as U+FFFD; the default handler would throw.
  std::cout << v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

std::string seconds_text(double seconds)
{
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

std::string cell(const nlohmann::json& v)
{
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_null())
    return "-";
  return v.dump();
}

// Prints rows as columns, each as wide as its widest cell.
void print_table(const std::vector<std::vector<std::string>>& rows)
{
  std::vector<size_t> width;
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i)
      {
        if (width.size() <= i)
          width.push_back(0);
        // The 2 is the gap between columns: a widest cell of 5 characters gives a width of 7.
        width[i] = std::max(width[i], row[i].size() + 2);
      }
  for (const auto& row : rows)
    {
      std::string line;
      // The last cell of a row goes unpadded, so lines get no trailing blanks.
      for (size_t i = 0; i < row.size(); ++i)
        line += i + 1 == row.size() ? row[i] : padded(row[i], width[i]);
      std::cout << line << '\n';
    }
  std::cout << std::flush;
}

// One event as a line: time, standby, what happened.
std::string event_line(const nlohmann::json& e)
{
  const std::string kind = e.value("event", std::string());
  std::string text = e.value("time", std::string()) + "  " + e.value("id", std::string()) + "  " + kind;
  // Without a percent member the null default passes through cell and prints "-%".
  if (kind == "progress")
    text += " " + cell(e.value("percent", nlohmann::json())) + "%";
  else if (kind == "outcome")
    {
      const std::string action = e.value("action", std::string());
      if (!action.empty())
        text += ": " + action + " " + e.value("result", std::string());
      text += " (source " + e.value("source_role", std::string()) + ", target " +
              e.value("target_role", std::string()) + ")";
      const std::string reason = e.value("reason", std::string());
      if (!reason.empty())
        text += ": " + reason;
    }
  return text;
}
