#ifndef PLUGINS_PGSQL_PGSQL_CLUSTER_FILES_H
#define PLUGINS_PGSQL_PGSQL_CLUSTER_FILES_H

#include "plugins/pgsql/pgsql_export.h"
#include "plugins/pgsql/pgsql_tool.h"

#include <string>
#include <utility>
#include <vector>

// The files of a stopped or running cluster that the plug-in writes itself:
// postgresql.auto.conf and standby.signal. The daemon may be root and the
// data directory belongs to the tools' user, so files are opened without
// following links, written beside their target, handed to that user and
// renamed into place.
class PGSQL_EXPORT Pgsql_Cluster_Files {
public:
  typedef std::vector<std::pair<std::string, std::string>> Settings;

  explicit Pgsql_Cluster_Files(const std::string& data_dir, const Pgsql_Tool_User& owner);

  // Rewrites postgresql.auto.conf: every line setting one of the names in
  // `set` or `reset` goes, then `set` is appended (values quoted).
  bool auto_conf(const Settings& set, const std::vector<std::string>& reset, std::string& why) const;
  bool write_standby_signal(std::string& why) const;
  bool remove_standby_signal(std::string& why) const;
  bool has_standby_signal() const;
  // The marker the plug-in writes into a copy it made (MARKER): it tells
  // that copy from a cluster that only has the same name or lineage.
  bool write_marker(const std::string& text, std::string& why) const;
  bool remove_marker(std::string& why) const;
  std::string marker() const;
  static const char* const MARKER;
  // PG_VERSION is there: the directory holds a cluster.
  bool is_cluster() const;
  // The last `bytes` of a file in the data directory ("" when unreadable).
  std::string tail(const char* name, size_t bytes) const;
  // What a file of the data directory holds from `offset` on (at most
  // `bytes`), and its present size.
  std::string read_from(const char* name, long long offset, size_t bytes) const;
  long long size_of(const char* name) const;
  // The process id of the server running on this directory (postmaster.pid,
  // checked against the live processes); 0 when none runs.
  long server_pid() const;

private:
  bool replace(const char* name, const std::string& content, std::string& why) const;
  std::string read_at(const char* name, long long offset, size_t bytes) const;

  std::string _dir;
  Pgsql_Tool_User _owner;
};

#endif
