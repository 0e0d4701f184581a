#ifndef PLUGINS_MARIADB_MARIADB_TOOL_H
#define PLUGINS_MARIADB_MARIADB_TOOL_H

#include "plugins/mariadb/mariadb_export.h"
#include "standby/standby_tool.h"

#include <functional>
#include <string>

typedef Standby_Tool_User Mariadb_Tool_User;
typedef Standby_Tool_Result Mariadb_Tool_Result;

// The module's tool runner (a tool as the server's OS user, in a process
// group of its own that ends with it, never outliving the daemon), and the
// two shapes the MariaDB plug-in needs beside a plain run.
//
// A database server is no tool: start_detached() starts it in a session of
// its own, without the parent-death signal, so that it outlives the daemon.
class MARIADB_EXPORT Mariadb_Tool : public Standby_Tool {
public:
  using Standby_Tool::Standby_Tool;

  // Runs `producer` and `consumer` side by side, the producer's standard
  // output relayed into the consumer's standard input through this process
  // (which counts it: `bytes` is called with the total so far). The
  // producer's time limit, stop check and registry serve for both; a stop,
  // the time limit or a failure of either ends both, and what either left
  // in its group ends with it.
  typedef std::function<void(long long total)> Byte_Count;
  static void relay(Mariadb_Tool& producer, Mariadb_Tool& consumer, const Byte_Count& bytes,
                    Mariadb_Tool_Result& produced, Mariadb_Tool_Result& consumed);

  // Starts the program detached (its own session, no parent-death signal,
  // standard output and error appended to `output`, handed to the user)
  // and returns once it was exec'ed; false with the reason.
  bool start_detached(const std::string& output, std::string& why);
};

#endif
