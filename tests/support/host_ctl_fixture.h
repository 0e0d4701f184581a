#ifndef TESTS_SUPPORT_HOST_CTL_FIXTURE_H
#define TESTS_SUPPORT_HOST_CTL_FIXTURE_H

// standbyctl against a real standby-host of its own: submitting a standby
// from a file and reading the daemon's job journal back.

#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

const char ID_A[] = "0a000000-0000-4000-8000-00000000000a";
const char ID_B[] = "0b000000-0000-4000-8000-00000000000b";

class Host_Ctl_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(_dir.ok());
    ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();
  }

  // Submits id from a file and waits for its create to end.
  void submit(const std::string& id)
  {
    const std::string file = _host.path(id + ".json");
    ASSERT_TRUE(write_file(file, host_def(id).dump()));
    Program_Result r = _host.ctl({"submit", file});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(id + "\n", r.out);
    ASSERT_TRUE(eventually([&] { return _host.state_of(id) == "idle"; })) << _host.log();
  }

  size_t journal_count(const std::string& event, const std::string& id) const
  {
    size_t n = 0;
    for (const nlohmann::json& line : _host.journal())
      if (line.value("event", std::string()) == event && line.value("id", std::string()) == id)
        ++n;
    return n;
  }

  Temp_Dir _dir{"host_ctl_test"};
  Host_Process _host{_dir.path()};
};

#endif
