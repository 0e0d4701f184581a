#ifndef TOOLS_CTL_OUTPUT_H
#define TOOLS_CTL_OUTPUT_H

// How standbyctl prints: its failures (as text or JSON), JSON results,
// tables and event lines.

#include "tools/ctl_failure.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

struct Ctl_Options;

// Reports the failure (in JSON under --json) and returns its exit status.
int fail(const Ctl_Options& o, const Ctl_Failure& f);
int fail(const Ctl_Options& o, int status, const std::string& message);
// A bad command line: the message and a hint at --help.
int usage_error(const Ctl_Options& o, const std::string& message);

// A result under --json, indented.
void print_json(const nlohmann::json& v);

// Seconds in %g form ("2.5", "30").
std::string seconds_text(double seconds);

// A member as a table cell: a string as it is, null as "-", else JSON.
std::string cell(const nlohmann::json& v);
// Prints rows as columns, each as wide as its widest cell.
void print_table(const std::vector<std::vector<std::string>>& rows);

// One event of standby.events as a line: time, standby, what happened.
std::string event_line(const nlohmann::json& e);

#endif
