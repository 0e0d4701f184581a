// GET /metrics of the real standby-host: behind the token, a text that
// parses as the Prometheus exposition format, and counters, histograms and
// gauges that follow what the standbys do.

#include "tests/support/host_client.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Scrapes /metrics from a running standby-host, turns the text into samples and compares them with
// what the test has just made the standbys do. parse_exposition() fills an Exposition and notes
// format errors in it without stopping, so a test can check form and figures from one reply. The
// fixture runs the daemon in a temporary directory. Tests call start() first, then submit(), and
// steer the actions and reported figures through files they write (hold, fail, lag, status) before
// they scrape again. A stop followed by a second start() in the same test reuses the directory,
// which shows what survives a restart.
const char ID_A[] = "0a000000-0000-4000-8000-00000000000a";
// Quote and backslash are allowed in ids: label values must escape them.
const char ID_Q[] = "0b-\"quoted\"-\\back\\slash";
const char TOKEN[] = "t0ken-for-host-metrics-test";

// ---------------------------------------------------------------------------
// A small reader of the text exposition format (0.0.4), strict where the
// format is: it records every departure as an error.

typedef std::map<std::string, std::string> Labels;

// Labels are held in a sorted map, so two samples compare equal whatever order their labels had in
// the text.
struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

// A filled Exposition may be partial: lines that could not be read leave an entry in errors, and
// some leave no sample. Look at errors before trusting that a series is absent.
struct Exposition {
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> help;
  std::vector<Sample> samples;
  std::vector<std::string> errors;

  // The label set must match in full, not as a subset. Asking for {type=sync} does not find a
  // sample labelled {type=sync, result=failed}; it gives nullopt, which keeps a missing line apart
  // from a line with value 0.
  std::optional<double> value(const std::string& name, const Labels& labels) const
  {
    for (const Sample& s : samples)
      if (s.name == name && s.labels == labels)
        return s.value;
    return std::nullopt;
  }
  // The pointers lead into this object's samples, so they hold only while the Exposition lives and
  // its samples are not changed.
  std::vector<const Sample*> all(const std::string& name) const
  {
    std::vector<const Sample*> out;
    for (const Sample& s : samples)
      if (s.name == name)
        out.push_back(&s);
    return out;
  }
};

// Metric names may contain a colon, label names may not, and a digit is refused in first place:
// "a1" passes, "1a" does not.
bool is_name(const std::string& n, bool metric)
{
  if (n.empty())
    return false;
  for (size_t i = 0; i < n.size(); ++i)
    {
      const char c = n[i];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (metric && c == ':');
      if (!alpha && !(i > 0 && c >= '0' && c <= '9'))
        return false;
    }
  return true;
}

bool parse_value(const std::string& t, double& v)
{
  // The format's special words are matched here by hand; other text goes to strtod.
  if (t == "+Inf" || t == "Inf")
    v = HUGE_VAL;
  else if (t == "-Inf")
    v = -HUGE_VAL;
  else if (t == "NaN")
    v = NAN;
  else
    {
      char* end = nullptr;
      v = std::strtod(t.c_str(), &end);
      // The whole text must be used up, so "1.5s" fails at the "s". strtod also reads hexadecimal
      // floats such as 0x1p3, which the search for x and p turns down.
      return !t.empty() && end != nullptr && *end == '\0' && t.find_first_of("xXpP") == std::string::npos;
    }
  return true;
}

// The family a sample belongs to: a histogram's _bucket, _sum and _count
// belong to the histogram.
std::string family_of(const Exposition& e, const std::string& name)
{
  for (const char* suffix : {"_bucket", "_sum", "_count"})
    {
      const std::string s = suffix;
      // The strict comparison keeps the base from being empty when the name is nothing but a
      // suffix.
      if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
        {
          const std::string base = name.substr(0, name.size() - s.size());
          auto t = e.types.find(base);
          // The suffix is dropped only when the base was already declared a histogram, so a
          // counter that happens to end in _count stays its own family. This relies on the TYPE
          // line coming before the samples.
          if (t != e.types.end() && t->second == "histogram")
            return base;
        }
    }
  return name;
}

// Reads the text in one pass. Three pieces of state carry over between lines: the family now being
// read, the families already finished, and the series seen so far. An error is noted and reading
// goes on, so one reply can report several faults.
Exposition parse_exposition(const std::string& text)
{
  Exposition e;
  if (text.empty() || text.back() != '\n')
    e.errors.push_back("the text does not end with a newline");
  std::set<std::string> ended;   // families whose samples are behind us
  std::string current;
  std::set<std::string> series;
  size_t at = 0;
  int line_no = 0;
  while (at < text.size())
    {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos)
        nl = text.size();
      const std::string line = text.substr(at, nl - at);
      // Moved on before the line is looked at, because many branches below leave with continue and
      // would otherwise read the same line for ever. For a last line without a newline this lands
      // past the end and stops the loop.
      at = nl + 1;
      ++line_no;
      auto error = [&](const std::string& what) {
        e.errors.push_back("line " + std::to_string(line_no) + ": " + what + ": " + line);
      };
      if (line.empty())
        {
          error("empty line");
          continue;
        }
      if (line[0] == '#')
        {
          const bool help = line.compare(0, 7, "# HELP ") == 0;
          const bool type = line.compare(0, 7, "# TYPE ") == 0;
          if (!help && !type)
            continue;   // a comment
          // Both prefixes are 7 characters long, so the name starts at 7. In "# TYPE a gauge" the
          // next blank is at 8, which gives the name "a" and the rest "gauge". With no second
          // blank the rest is empty, and an empty type is then reported as unknown.
          const size_t sp = line.find(' ', 7);
          const std::string name = line.substr(7, sp == std::string::npos ? std::string::npos : sp - 7);
          const std::string rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
          if (!is_name(name, true))
            error("bad metric name");
          if (help)
            {
              std::string unescaped;
              for (size_t i = 0; i < rest.size(); ++i)
                {
                  if (rest[i] != '\\')
                    unescaped += rest[i];
                  else if (i + 1 < rest.size() && (rest[i + 1] == '\\' || rest[i + 1] == 'n'))
                    unescaped += rest[++i] == 'n' ? '\n' : '\\';
                  else
                    error("bad escape in HELP");
                }
              if (!e.help.emplace(name, unescaped).second)
                error("second HELP");
            }
          else
            {
              static const std::set<std::string> TYPES = {"counter", "gauge", "histogram", "summary", "untyped"};
              if (TYPES.count(rest) == 0)
                error("unknown type");
              if (!e.types.emplace(name, rest).second)
                error("second TYPE");
              // The family being read is not in ended until another one begins, so current has to
              // be checked as well.
              if (ended.count(name) != 0 || current == name)
                error("TYPE after the family's samples");
            }
          continue;
        }
      Sample s;
      size_t i = 0;
      while (i < line.size() && line[i] != '{' && line[i] != ' ')
        ++i;
      s.name = line.substr(0, i);
      if (!is_name(s.name, true))
        error("bad metric name");
      if (i < line.size() && line[i] == '{')
        {
          ++i;
          // Each pass reads one label, with i at the start of its name. An empty pair of braces
          // passes through without a label.
          while (i < line.size() && line[i] != '}')
            {
              size_t eq = line.find('=', i);
              if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"')
                {
                  error("bad label");
                  // This leaves the label loop with i still before the closing brace, so the check
                  // after the loop also reports the labels as not closed and drops the sample.
                  break;
                }
              const std::string label = line.substr(i, eq - i);
              if (!is_name(label, false) || label.compare(0, 2, "__") == 0)
                error("bad label name");
              std::string value;
              // Skips the equals sign and the opening quote. The value is walked character by
              // character because an escaped quote must not end it, and a brace, comma or blank
              // inside the quotes is plain text: id="a\"b" gives a"b.
              size_t j = eq + 2;
              bool closed = false;
              for (; j < line.size(); ++j)
                {
                  if (line[j] == '"')
                    {
                      closed = true;
                      break;
                    }
                  if (line[j] != '\\')
                    {
                      value += line[j];
                      continue;
                    }
                  // A backslash at the very end of the line has nothing to escape; closed stays
                  // false and the value is reported as unterminated.
                  if (j + 1 >= line.size())
                    break;
                  const char c = line[++j];
                  if (c == '\\' || c == '"')
                    value += c;
                  else if (c == 'n')
                    value += '\n';
                  else
                    error("bad escape in a label value");
                }
              if (!closed)
                {
                  error("unterminated label value");
                  break;
                }
              if (!s.labels.emplace(label, value).second)
                error("label given twice");
              // Steps over the closing quote and then a comma. A comma after the last label is
              // accepted, since the loop then finds the brace and ends.
              i = j + 1;
              if (i < line.size() && line[i] == ',')
                ++i;
            }
          if (i >= line.size() || line[i] != '}')
            {
              error("labels not closed");
              continue;
            }
          ++i;
        }
      if (i >= line.size() || line[i] != ' ')
        {
          error("no value");
          continue;
        }
      const std::string value = line.substr(i + 1);
      // What follows the value after a blank is a timestamp. For "a 1 2" the text here is "1 2",
      // split into the value 1 and the timestamp 2. Without a blank, sp is npos and substr takes
      // all of it.
      const size_t sp = value.find(' ');
      if (!parse_value(value.substr(0, sp), s.value))
        error("bad value");
      if (sp != std::string::npos)
        {
          double ts = 0;
          if (!parse_value(value.substr(sp + 1), ts))
            error("bad timestamp");
        }
      const std::string family = family_of(e, s.name);
      if (e.types.count(family) == 0)
        error("sample without TYPE");
      // A change of family closes the one before it. With samples in the order a, b, a, the third
      // line finds a in ended and is reported as not together. A histogram's _bucket, _sum and
      // _count lines share one family here, so moving between them changes nothing.
      if (family != current)
        {
          if (ended.count(family) != 0)
            error("family's samples not together");
          if (!current.empty())
            ended.insert(current);
          current = family;
        }
      // The labels come out sorted, so x{a="1",b="2"} and x{b="2",a="1"} both give the key
      // x|a=1|b=2 and the second is caught as a repeat.
      std::string key = s.name;
      for (const auto& l : s.labels)
        key += "|" + l.first + "=" + l.second;
      if (!series.insert(key).second)
        error("series given twice");
      e.samples.push_back(s);
    }
  return e;
}

// Every histogram of the family is whole: cumulative buckets ending in +Inf,
// which equals _count, and a _sum.
void expect_histograms_whole(const Exposition& e, const std::string& family)
{
  // Keyed by the labels without le, so the buckets of one histogram come together and those of
  // another action type stay apart. The same key later finds the matching _count and _sum.
  std::map<Labels, std::vector<std::pair<double, double>>> buckets;
  for (const Sample* s : e.all(family + "_bucket"))
    {
      Labels rest = s->labels;
      auto le = rest.find("le");
      ASSERT_NE(rest.end(), le) << "bucket without le";
      double bound = 0;
      ASSERT_TRUE(parse_value(le->second, bound)) << le->second;
      rest.erase(le);
      buckets[rest].emplace_back(bound, s->value);
    }
  ASSERT_FALSE(buckets.empty()) << family;
  for (auto& h : buckets)
    {
      std::vector<std::pair<double, double>>& b = h.second;
      // Sorted by bound first, so that +Inf comes last and neighbours can be compared. Counts of 3
      // at le=1 and 5 at le=5 are cumulative; 5 and then 3 are not.
      std::sort(b.begin(), b.end());
      ASSERT_TRUE(std::isinf(b.back().first)) << family << " has no +Inf bucket";
      for (size_t i = 1; i < b.size(); ++i)
        EXPECT_LE(b[i - 1].second, b[i].second) << family << " not cumulative at le=" << b[i].first;
      std::optional<double> count = e.value(family + "_count", h.first);
      std::optional<double> sum = e.value(family + "_sum", h.first);
      ASSERT_TRUE(count.has_value()) << family << "_count";
      ASSERT_TRUE(sum.has_value()) << family << "_sum";
      EXPECT_EQ(*count, b.back().second) << family << ": +Inf differs from _count";
      EXPECT_GE(*sum, 0);
    }
}

// ---------------------------------------------------------------------------

class Host_Metrics_Test : public ::testing::Test {
protected:
  // Also used to start the daemon again after a stop. The directory and the host object are the
  // same, so the new process finds what the old one left.
  void start(const std::vector<std::string>& extra = {})
  {
    ASSERT_TRUE(_dir.ok());
    ASSERT_TRUE(_host.start(extra)) << _host.stderr_text() << _host.log();
  }

  // The scraped text, parsed; a failed scrape is a test failure.
  Exposition scrape(const httplib::Headers& headers = {}) const
  {
    httplib::Client c = host_client(_host);
    // Short: a read must never wait for an action.
    c.set_read_timeout(10, 0);
    httplib::Result r = c.Get("/metrics", headers);
    Exposition e;
    if (!r)
      {
        e.errors.push_back("no reply");
        return e;
      }
    if (r->status != 200)
      {
        e.errors.push_back("HTTP " + std::to_string(r->status) + ": " + r->body);
        return e;
      }
    e = parse_exposition(r->body);
    // ADD_FAILURE does not end the test, so the caller still gets the samples. Polling loops that
    // call scrape() check the format on each round too.
    for (const std::string& err : e.errors)
      ADD_FAILURE() << err;
    return e;
  }

  // A missing series reads as -1, a figure none of the series compared here should have. Expecting
  // 0, or at least 0, therefore also proves that the line is there.
  double value(const Exposition& e, const std::string& name, const Labels& labels) const
  {
    std::optional<double> v = e.value(name, labels);
    return v.has_value() ? *v : -1;
  }

  // Waits until the standby is idle, so its create action is over on return. The tests count on
  // that when they compare exact numbers right after submitting.
  void submit(const std::string& id)
  {
    Program_Result r = _host.ctl({"submit", "-"}, host_def(id).dump());
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_TRUE(eventually([&] {
      nlohmann::json st = _host.status(id);
      return st.is_object() && st["state"] == "idle";
    })) << _host.log();
  }

  nlohmann::json rpc(const std::string& method, const nlohmann::json& params) const
  {
    httplib::Client c = host_client(_host);
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    httplib::Result res = c.Post("/jsonrpc", req.dump(), "application/json");
    // A failed call gives a null JSON value, whose "result" does not equal true, so the caller's
    // own check fails.
    return res && res->status == 200 ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
  }

  // Must stay declared before _host: the host is built from this directory's path, and members are
  // destroyed in reverse order, so the directory outlives the host.
  Temp_Dir _dir{"host_metrics_test"};
  Host_Process _host{_dir.path()};
};

TEST_F(Host_Metrics_Test, BehindTheTokenInTheExpositionFormat)
{
  const std::string token_file = _host.path("token");
  // The file ends in a newline while the header sends the token without one; the 200 below shows
  // that the newline is not taken as part of the token.
  ASSERT_TRUE(write_secret_file(token_file, std::string(TOKEN) + "\n"));
  start({"--token-file", token_file});
  const httplib::Headers right = {{"Authorization", std::string("Bearer ") + TOKEN}};

  // It names standbys: without the right token nothing is said.
  const httplib::Headers refused[] = {{}, {{"Authorization", "Bearer not-the-token"}},
                                      {{"Authorization", std::string("Basic ") + TOKEN}}};
  // No token, a wrong token, and the right token under the wrong scheme must all be turned away.
  for (const httplib::Headers& h : refused)
    {
      httplib::Result r = host_client(_host).Get("/metrics", h);
      ASSERT_TRUE(r);
      EXPECT_EQ(401, r->status);
      EXPECT_EQ(std::string::npos, r->body.find("standby_")) << r->body;
    }
  // Sent with the right token, so that the answer is about the method and not about the missing
  // authorization.
  httplib::Result post = host_client(_host).Post("/metrics", right, "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(405, post->status);
  EXPECT_EQ("GET, HEAD", post->get_header_value("Allow"));

  httplib::Result r = host_client(_host).Get("/metrics", right);
  ASSERT_TRUE(r);
  ASSERT_EQ(200, r->status) << r->body;
  EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", r->get_header_value("Content-Type"));
  Exposition e = parse_exposition(r->body);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(e.errors.empty()) << e.errors.front();
  const std::pair<const char*, const char*> families[] = {
    {"standby_standbys", "gauge"},
    {"standby_action_outcomes_total", "counter"},
    {"standby_action_duration_seconds", "histogram"},
    {"standby_seconds_since_last_successful_sync", "gauge"},
    {"standby_replay_lag_seconds", "gauge"},
    {"standby_replay_lag_bytes", "gauge"},
  };
  // Indexing the maps adds an empty string for a missing family, so an absent TYPE or HELP shows
  // up as a failed comparison.
  for (const auto& f : families)
    {
      EXPECT_EQ(f.second, e.types[f.first]) << f.first;
      EXPECT_FALSE(e.help[f.first].empty()) << f.first;
    }
  // Every state of a loaded agent has its line before any standby is in it;
  // every action type and result its counter; every type its histogram.
  EXPECT_EQ(0, value(e, "standby_standbys", {{"state", "error"}, {"agent", Host_Process::AGENT}}));
  EXPECT_EQ(0, value(e, "standby_action_outcomes_total", {{"type", "open_readonly"}, {"result", "skipped"}}));
  expect_histograms_whole(e, "standby_action_duration_seconds");
  EXPECT_EQ(0, value(e, "standby_action_duration_seconds_count", {{"type", "sync"}}));

  // The JSON-RPC method behind it is there too (same token), and takes no params.
  nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.metrics"}, {"params", {{"x", 1}}}};
  httplib::Result bad = host_client(_host).Post("/jsonrpc", right, req.dump(), "application/json");
  ASSERT_TRUE(bad);
  nlohmann::json reply = nlohmann::json::parse(bad->body, nullptr, false);
  // The JSON-RPC code for invalid params.
  EXPECT_EQ(-32602, reply["error"]["code"]) << bad->body;
}

TEST_F(Host_Metrics_Test, CountersAndGaugesFollowTheStandbys)
{
  start();
  submit(ID_A);
  submit(ID_Q);
  const Labels idle = {{"state", "idle"}, {"agent", Host_Process::AGENT}};
  const Labels error = {{"state", "error"}, {"agent", Host_Process::AGENT}};
  const Labels sync_ok = {{"type", "sync"}, {"result", "succeeded"}};
  const Labels sync_failed = {{"type", "sync"}, {"result", "failed"}};
  const Labels since_a = {{"id", ID_A}, {"agent", Host_Process::AGENT}};

  Exposition e = scrape();
  EXPECT_EQ(2, value(e, "standby_standbys", idle));
  EXPECT_EQ(2, value(e, "standby_action_outcomes_total", {{"type", "create"}, {"result", "succeeded"}}));
  EXPECT_EQ(2, value(e, "standby_action_duration_seconds_count", {{"type", "create"}}));
  EXPECT_EQ(0, value(e, "standby_action_outcomes_total", sync_ok));
  // Never synced: no line rather than a made-up age.
  EXPECT_TRUE(e.all("standby_seconds_since_last_successful_sync").empty());
  EXPECT_TRUE(e.all("standby_replay_lag_seconds").empty());

  // A read during a held action answers at once and shows it running.
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  // The hold file is already in place, so the sync cannot finish before a scrape has seen it. The
  // call goes by RPC because its reply comes while the action still runs; a ctl call with --wait
  // would block here.
  EXPECT_EQ(true, rpc("standby.sync", ID_A)["result"]);
  ASSERT_TRUE(eventually([&] {
    return value(scrape(), "standby_standbys", {{"state", "syncing"}, {"agent", Host_Process::AGENT}}) == 1;
  }));
  ::unlink(_host.hold_file().c_str());
  // The outcome is counted just before the standby leaves syncing.
  ASSERT_TRUE(eventually([&] {
    // Both figures are taken from one scrape, so they are true of the same reply.
    Exposition now = scrape();
    return value(now, "standby_action_outcomes_total", sync_ok) == 1 && value(now, "standby_standbys", idle) == 2;
  }));
  e = scrape();
  EXPECT_EQ(1, value(e, "standby_action_duration_seconds_count", {{"type", "sync"}}));
  expect_histograms_whole(e, "standby_action_duration_seconds");
  EXPECT_GE(value(e, "standby_seconds_since_last_successful_sync", since_a), 0);
  EXPECT_FALSE(e.value("standby_seconds_since_last_successful_sync", {{"id", ID_Q}, {"agent", Host_Process::AGENT}}));

  // A failed sync counts as failed, puts the standby in error and leaves
  // the last successful one where it was.
  ASSERT_TRUE(write_file(_host.fail_file(), ""));
  Program_Result failed = _host.ctl({"sync", ID_A, "--wait"});
  EXPECT_EQ(1, failed.status) << failed.out << failed.err;
  ::unlink(_host.fail_file().c_str());
  ASSERT_TRUE(eventually([&] { return value(scrape(), "standby_action_outcomes_total", sync_failed) == 1; }));
  e = scrape();
  EXPECT_EQ(1, value(e, "standby_action_outcomes_total", sync_ok));
  EXPECT_EQ(1, value(e, "standby_standbys", error));
  EXPECT_EQ(1, value(e, "standby_standbys", idle));
  // The duration histogram has no result label: one successful and one failed sync make 2.
  EXPECT_EQ(2, value(e, "standby_action_duration_seconds_count", {{"type", "sync"}}));
  expect_histograms_whole(e, "standby_action_duration_seconds");
  EXPECT_GE(value(e, "standby_seconds_since_last_successful_sync", since_a), 0);

  // Replay lag as the plug-in reports it under "pgsql"; the quoted id
  // reads back whole through the label escaping.
  ASSERT_TRUE(write_file(_host.lag_file(), R"({"replay_lag_seconds": 2.5, "replay_lag_bytes": 8192})"));
  e = scrape();
  // The lag series carries the id alone. As labels must match in full, adding an agent label to it
  // would fail this check.
  EXPECT_EQ(2.5, value(e, "standby_replay_lag_seconds", {{"id", ID_A}}));
  EXPECT_EQ(8192, value(e, "standby_replay_lag_bytes", {{"id", ID_A}}));
  EXPECT_EQ(2.5, value(e, "standby_replay_lag_seconds", {{"id", ID_Q}}));
  // Not measured (null) is no line.
  ASSERT_TRUE(write_file(_host.lag_file(), R"({"replay_lag_seconds": null, "replay_lag_bytes": 0})"));
  e = scrape();
  EXPECT_TRUE(e.all("standby_replay_lag_seconds").empty());
  // A measured 0 is still a line, unlike the null above; a missing line would read as -1.
  EXPECT_EQ(0, value(e, "standby_replay_lag_bytes", {{"id", ID_A}}));

  // Counters start again with the daemon; the last successful sync is
  // kept in the history and survives.
  ASSERT_EQ(0, _host.stop());
  start();
  e = scrape();
  // The series is back at 0 rather than gone, since a missing one would read as -1.
  EXPECT_EQ(0, value(e, "standby_action_outcomes_total", sync_ok));
  EXPECT_EQ(0, value(e, "standby_action_duration_seconds_count", {{"type", "sync"}}));
  EXPECT_GE(value(e, "standby_seconds_since_last_successful_sync", since_a), 0);
  // The standby whose last sync failed comes back in error, not idle.
  EXPECT_EQ(1, value(e, "standby_standbys", error));
}

}  // namespace

// Health and lag come from the generic status members a plug-in fills
// ("health", "lag_seconds", "lag_bytes", "lag_transactions"), never from a
// plug-in's own keys: the same in standbyctl list, standbyctl check (exit
// status 0 only when healthy) and /metrics.
TEST_F(Host_Metrics_Test, HealthAndLagFromTheGenericMembersInListCheckAndMetrics)
{
  start();
  submit(ID_A);
  // A plug-in's own figures are there all along, and read by no one.
  ASSERT_TRUE(write_file(_host.lag_file(), R"({"replay_lag_seconds": 9, "replay_lag_bytes": 7})"));
  // One exit status serves both forms of check below, with and without an id, because a single
  // standby is loaded.
  struct Case {
    const char* members;   // the plug-in's generic members; null: none
    const char* health;    // as list shows it
    int check;             // exit status of standbyctl check
    const char* lag;       // list's LAG cell
  };
  // Lag figures are joined by a comma, and 2048 bytes show as 2.0 KiB. In the last row the
  // negative lag is dropped but the health word still counts, so check exits with 0.
  const Case cases[] = {
    {nullptr, "-", 1, "-"},
    {R"({"health": "ok", "lag_seconds": 0.5, "lag_bytes": 2048})", "ok", 0, "0.5 s, 2.0 KiB"},
    {R"({"health": "lagging", "lag_seconds": 88, "lag_transactions": 12})", "lagging", 1, "88.0 s, 12 transactions"},
    {R"({"health": "not streaming"})", "not streaming", 1, "-"},
    {R"({"health": "primary unreachable"})", "primary unreachable", 1, "-"},
    {R"({"health": "standby unreachable"})", "standby unreachable", 1, "-"},
    {R"({"health": "fenced"})", "fenced", 1, "-"},
    {R"({"health": "error"})", "error", 1, "-"},
    {R"({"health": "splendid", "lag_seconds": "3"})", "-", 1, "-"},   // no word of the list, no number
    {R"({"health": "ok", "lag_seconds": -3})", "ok", 0, "-"},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.members != nullptr ? c.members : "no members");
      if (c.members != nullptr)
        ASSERT_TRUE(write_file(_host.status_file(), c.members));
      else
        ::unlink(_host.status_file().c_str());

      Program_Result list = _host.ctl({"list"});
      ASSERT_EQ(0, list.status) << list.err;
      EXPECT_NE(std::string::npos, list.out.find("HEALTH")) << list.out;
      const size_t row = list.out.find(ID_A);
      ASSERT_NE(std::string::npos, row) << list.out;
      // The row's cells: columns stand two or more blanks apart.
      const std::string line = list.out.substr(row, list.out.find('\n', row) - row);
      std::vector<std::string> cells;
      // Cuts at two blanks, so cells with single blanks such as "not streaming" or "0.5 s, 2.0
      // KiB" stay whole. If nothing but blanks follows, at becomes npos and the loop ends.
      for (size_t at = 0; at < line.size();)
        {
          size_t gap = line.find("  ", at);
          cells.push_back(line.substr(at, gap == std::string::npos ? std::string::npos : gap - at));
          if (gap == std::string::npos)
            break;
          at = line.find_first_not_of(' ', gap);
        }
      // Must hold before cells 4 and 10 are read. An empty cell would merge into the gap and shift
      // those after it, so the count also shows that each column prints something.
      ASSERT_EQ(11u, cells.size()) << list.out;
      EXPECT_EQ(c.health, cells[4]) << list.out;
      EXPECT_EQ(c.lag, cells[10]) << list.out;

      Program_Result check = _host.ctl({"check"});
      EXPECT_EQ(c.check, check.status) << check.out << check.err;
      Program_Result one = _host.ctl({"--json", "check", ID_A});
      EXPECT_EQ(c.check, one.status) << one.out << one.err;
      nlohmann::json j = nlohmann::json::parse(one.out, nullptr, false);
      // A failed parse gives a discarded value rather than an exception, and value() below throws
      // on anything but an object.
      ASSERT_TRUE(j.is_object()) << one.out;
      EXPECT_EQ(c.check == 0, j.value("healthy", false)) << one.out;

      // Where list shows a dash, the metric's label says "unknown".
      const std::string label = std::string(c.health) == "-" ? "unknown" : c.health;
      Exposition e = scrape();
      // The health word is part of the label set, so a wrong word gives -1 and fails both for
      // healthy and for unhealthy rows.
      EXPECT_EQ(c.check == 0 ? 1 : 0, value(e, "standby_healthy",
                                             {{"id", ID_A}, {"agent", Host_Process::AGENT}, {"health", label}}));
      // Rows without a lag must have no line at all; the figures themselves are compared after the
      // loop.
      if (std::string(c.lag) == "-")
        {
          EXPECT_TRUE(e.all("standby_lag_seconds").empty());
        }
    }
  ASSERT_TRUE(write_file(_host.status_file(), R"({"health": "ok", "lag_seconds": 0.5, "lag_bytes": 2048})"));
  Exposition e = scrape();
  EXPECT_EQ(0.5, value(e, "standby_lag_seconds", {{"id", ID_A}}));
  EXPECT_EQ(2048, value(e, "standby_lag_bytes", {{"id", ID_A}}));
  EXPECT_TRUE(e.all("standby_lag_transactions").empty());

  // An action that failed is not healthy, whatever the plug-in says of
  // its replication; an unknown standby is no healthy one either.
  ASSERT_TRUE(write_file(_host.fail_file(), ""));
  // The status file still says "ok" from above, so the unhealthy result that follows can only come
  // from the failed action. Waiting for the sync makes sure it has ended before check runs.
  EXPECT_EQ(1, _host.ctl({"sync", ID_A, "--wait"}).status);
  Program_Result check = _host.ctl({"check"});
  EXPECT_EQ(1, check.status) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("1 of 1 standbys unhealthy")) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("error")) << check.out;
  check = _host.ctl({"check", "no-such-standby"});
  EXPECT_EQ(1, check.status);
  EXPECT_NE(std::string::npos, check.err.find("no standby no-such-standby")) << check.err;
}
