#ifndef PLUGINS_PGSQL_PGSQL_SERVER_PROCS_H
#define PLUGINS_PGSQL_PGSQL_SERVER_PROCS_H

#include "plugins/pgsql/pgsql_export.h"

#include <sys/types.h>

#include <string>
#include <vector>

// The processes of `uid` that are, or are on their way to be, a server of
// the data directory `dir`, found in /proc: a server and its children
// (named "postgres", working in `dir`, also once it was deleted), a
// postgres or pg_ctl whose arguments give `dir` with -D, and the shell
// pg_ctl starts a server through (`exec "postgres" -D "dir" ...`). pg_ctl's
// server leads a session of its own, so a pg_ctl that was killed (its
// process group with it) may leave one starting that has not written
// postmaster.pid yet: this is how it is found.
PGSQL_EXPORT std::vector<pid_t> pgsql_server_processes(const std::string& dir, uid_t uid);

#endif
