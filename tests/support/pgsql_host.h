#ifndef TESTS_SUPPORT_PGSQL_HOST_H
#define TESTS_SUPPORT_PGSQL_HOST_H

// What the daemon tests of the PostgreSQL plug-in hand the host process:
// its creators file and the definition of a pair of clusters.

#include "tests/support/host_process.h"
#include "tests/support/pg_cluster.h"

#include <nlohmann/json.hpp>

#include <string>

// creators.json registering the plug-in under "standby.pgsql.stream", its
// tools and scratch files under pg's directory.
inline std::string pgsql_creators(const Pg_Test_Dir& pg)
{
  nlohmann::json creators = nlohmann::json::array();
  creators.push_back({{"agent", "standby.pgsql.stream"},
                      {"dll", std::string(TEST_LIB_DIR) + "/libstandby_pgsql.so"},
                      {"init", "make_pgsql_standby_creator"},
                      {"params", "-r " + pg.path() + " -t 60"}});
  return creators.dump();
}

// An on-demand standby of cluster a (resource a_id) on b (resource b_id),
// both on the daemon's host, logging in through pg's password file.
inline nlohmann::json pgsql_pair_def(const std::string& id, const std::string& name, const Pg_Test_Dir& pg,
                                     const Pg_Cluster& a, const std::string& a_id, const Pg_Cluster& b,
                                     const std::string& b_id)
{
  return {{"id", id},
          {"agent", "standby.pgsql.stream"},
          {"name", name},
          {"source", {{"id", a_id}, {"host_id", Host_Process::HOST_ID}, {"address", a.address()},
                      {"name", "postgres"}, {"data_dir", a.data_dir()}}},
          {"target", {{"id", b_id}, {"host_id", Host_Process::HOST_ID}, {"address", b.address()},
                      {"name", "postgres"}, {"data_dir", b.data_dir()}}},
          {"options", {{"password_file", pg.passfile()}}},
          {"schedule", {{"type", "on_demand"}}}};
}

#endif
