#ifndef PLUGINS_PGSQL_PGSQL_TOOL_H
#define PLUGINS_PGSQL_PGSQL_TOOL_H

// The PostgreSQL tools (pg_ctl, pg_basebackup, initdb, ...) run through the
// module's tool runner: as the cluster's OS user, in a process group of
// their own that ends with them, never outliving the daemon.

#include "standby/standby_tool.h"

typedef Standby_Tool_User Pgsql_Tool_User;
typedef Standby_Tool_Result Pgsql_Tool_Result;
typedef Standby_Tool Pgsql_Tool;

#endif
