/*
 * Checks what load_json_config does with a configuration file: which records reach the handler,
 * what count comes back and which errors are logged. Most tests write JSON text to a new file in a
 * temporary directory and load it into a Collecting_Conf, which keeps the records it is handed.
 * The result is the number of records the handler accepted, or -1 when the file as a whole can't
 * be used. A bad record costs only itself, while a fault in the surrounding text means that no
 * record is handled at all.
 */
#include "runtime/json_conf.h"
#include "runtime/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Collected {
  std::string uri, dll, init, params;
  bool operator==(const Collected& o) const {
    return uri == o.uri && dll == o.dll && init == o.init && params == o.params;
  }
};

// The init text steers the outcome of a record, so the JSON of a test can choose it: "throw"
// raises an exception, "refuse" returns false, and other values are accepted.
class Collecting_Conf : public JSON_Base_Conf {
public:
  Collecting_Conf() : JSON_Base_Conf("agent", 5) {}
  bool handle_record() override {
    // Throws before the record is stored, so a record that failed this way is missing from
    // records.
    if (init() == "throw") throw std::runtime_error("boom");
    records.push_back({uri(), dll(), init(), params()});
    // A refused record is already stored by now, so records can hold more entries than
    // load_json_config counts.
    return init() != "refuse";
  }
  std::vector<Collected> records;
};

class JSON_Conf_Test : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.path();
  }
  Temp_Dir temp_{"json_conf"};
  // The counter gives each call its own file, conf1.json, then conf2.json. Binary mode keeps the
  // bytes exactly as the test gave them.
  std::string write(const std::string& text) {
    std::string path = dir_ + "/conf" + std::to_string(++n_) + ".json";
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
  }
  std::string dir_;
  int n_ = 0;
};

TEST_F(JSON_Conf_Test, loads_every_complete_record) {
  const std::string path = write(R"([
    {"agent": "standby.a", "dll": "/lib/a.so", "init": "make_a", "params": "-x 1", "note": "ignored"},
    {"agent": "standby.b", "dll": "/lib/b.so", "init": "refuse", "params": ""},
    {"agent": "standby.c", "dll": "/lib/c.so", "init": "make_c", "params": ""}
  ])");
  Collecting_Conf conf;
  // All three records are handed over, but standby.b is refused, so the count is 2. The extra
  // member "note" does no harm.
  EXPECT_EQ(load_json_config(path.c_str(), conf), 2);
  const std::vector<Collected> expected = {{"standby.a", "/lib/a.so", "make_a", "-x 1"},
                                           {"standby.b", "/lib/b.so", "refuse", ""},
                                           {"standby.c", "/lib/c.so", "make_c", ""}};
  EXPECT_EQ(conf.records, expected);
}

TEST_F(JSON_Conf_Test, skips_incomplete_records) {
  const std::string path = write(R"([
    {"dll": "/lib/a.so", "init": "make_a", "params": ""},
    {"agent": "standby.b", "init": "make_b", "params": ""},
    {"agent": "standby.c", "dll": "/lib/c.so", "params": ""},
    {"agent": "standby.d", "dll": "/lib/d.so", "init": "make_d"},
    {"agent": 5, "dll": "/lib/e.so", "init": "make_e", "params": ""},
    "not an object",
    {"agent": "standby.t", "dll": "/lib/t.so", "init": "throw", "params": ""},
    {"agent": "standby.ok", "dll": "/lib/ok.so", "init": "make_ok", "params": "p"}
  ])");
  Collecting_Conf conf;
  Log_Capture log;
  EXPECT_EQ(load_json_config(path.c_str(), conf), 1);
  ASSERT_EQ(conf.records.size(), 1u);
  EXPECT_EQ(conf.records[0].uri, "standby.ok");
  EXPECT_TRUE(log.contains(LM_ERROR, "no string member \"agent\""));
  EXPECT_TRUE(log.contains(LM_ERROR, "no string member \"dll\""));
  EXPECT_TRUE(log.contains(LM_ERROR, "no string member \"init\""));
  EXPECT_TRUE(log.contains(LM_ERROR, "no string member \"params\""));
  EXPECT_TRUE(log.contains(LM_ERROR, "is not an object"));
  EXPECT_TRUE(log.contains(LM_ERROR, "boom"));
}

TEST_F(JSON_Conf_Test, unusable_files_load_nothing) {
  // The third text holds a complete record but lacks the closing bracket. The record must still
  // not be handled, so the text has to be checked to its end first.
  const std::string cases[] = {
      "",
      "{\"agent\": \"a\", \"dll\": \"d\", \"init\": \"i\", \"params\": \"p\"}",
      "[{\"agent\": \"a\", \"dll\": \"d\", \"init\": \"i\", \"params\": \"p\"}",
      "[] trailing",
      "\"text\"",
      "[{\"agent\": \"a\", \"dll\": \"d\", \"init\": \"i\", \"params\": \"\xff\"}]",
  };
  for (const auto& text : cases) {
    Collecting_Conf conf;
    Log_Capture log;
    EXPECT_EQ(load_json_config(write(text).c_str(), conf), -1) << text;
    EXPECT_TRUE(conf.records.empty()) << text;
    EXPECT_EQ(log.count(LM_ERROR, "is not a JSON array"), 1u) << text;
  }
  // Nested past the limit: refused before it is parsed, whatever it holds.
  for (const std::string& text :
       {"[" + std::string(100000, '[') + std::string(100000, ']') + "]",
        "[{\"agent\": \"a\", \"dll\": \"d\", \"init\": \"i\", \"params\": \"p\", \"x\": " +
            std::string(64, '[') + std::string(64, ']') + "}]"}) {
    // The second text is a complete record that reaches 66 levels: the array, the object and the
    // 64 brackets in x.
    Collecting_Conf conf;
    Log_Capture log;
    EXPECT_EQ(load_json_config(write(text).c_str(), conf), -1);
    EXPECT_TRUE(conf.records.empty());
    EXPECT_EQ(log.count(LM_ERROR, "nests deeper than 64 levels"), 1u);
  }
  // Brackets inside strings are text, not nesting.
  {
    Collecting_Conf conf;
    // Counted as nesting, the 200 brackets would pass the limit of 64. The escaped quote after
    // them must not be taken for the end of the string.
    EXPECT_EQ(load_json_config(write("[{\"agent\": \"a\", \"dll\": \"d\", \"init\": \"i\", \"params\": \"" +
                                     std::string(200, '[') + "\\\"\"}]")
                                   .c_str(),
                               conf),
              1);
  }
  Collecting_Conf conf;
  Log_Capture log;
  EXPECT_EQ(load_json_config((dir_ + "/absent.json").c_str(), conf), -1);
  EXPECT_TRUE(log.contains(LM_ERROR, "Unable to read configuration file"));
  EXPECT_EQ(load_json_config(nullptr, conf), -1);
  // An empty array is a usable file without records, hence 0 and not -1.
  EXPECT_EQ(load_json_config(write("[]").c_str(), conf), 0);
}

}  // namespace
