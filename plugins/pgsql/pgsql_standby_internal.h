#ifndef PLUGINS_PGSQL_PGSQL_STANDBY_INTERNAL_H
#define PLUGINS_PGSQL_PGSQL_STANDBY_INTERNAL_H

// What the files of Pgsql_Standby share among themselves; not part of the
// plug-in's interface.

#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_settings.h"

#include <sys/stat.h>

#include <chrono>
#include <string>

class Pgsql_Connection;

namespace pgsql_standby_detail {

// The server log every server the plug-in starts writes, in its data
// directory.
const char* const SERVER_LOG = "standby_server.log";

typedef std::chrono::steady_clock Steady;

// The value of the line `label` in pg_controldata's output; empty when it
// has none.
std::string field(const std::string& text, const std::string& label);

// True when `dir`, which lstat() gave `st`, is a directory holding nothing.
bool empty_dir(const std::string& dir, const struct stat& st);

// True once `standby` has replayed past `lsn`; `c` is opened on it first
// when it is not open.
bool replayed_past(Pgsql_Connection& c, const Pgsql_Settings& s, const Pgsql_Side& standby, const std::string& lsn);

// The clone record of an old primary stopped while `primary` took over:
// known by its system identifier and the checkpoint it stopped at (empty:
// none known), it is rejoined only while it is still as it was then.
Pgsql_Clone_Record::Copy fenced_copy(const Pgsql_Side& old_primary, const Pgsql_Side& primary,
                                     const std::string& system_id, const std::string& checkpoint);

// Sets a flag for the length of a scope (a step that must not be stopped
// by a cancel) and puts back what it was.
class Scoped_Flag {
public:
  explicit Scoped_Flag(bool& flag) : _flag(flag), _was(flag) { _flag = true; }
  ~Scoped_Flag() { _flag = _was; }
  Scoped_Flag(const Scoped_Flag&) = delete;
  Scoped_Flag& operator=(const Scoped_Flag&) = delete;

private:
  bool& _flag;
  bool _was;
};

}  // namespace pgsql_standby_detail

#endif
