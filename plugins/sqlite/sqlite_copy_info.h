#ifndef PLUGINS_SQLITE_SQLITE_COPY_INFO_H
#define PLUGINS_SQLITE_SQLITE_COPY_INFO_H

#include <nlohmann/json.hpp>

#include <string>

// What the status shows of a standby copy, read from the file itself
// without opening it as a database (so a busy or locked copy never makes
// the status wait): {"file", "size_bytes", "page_size", "pages",
// "last_copy_time"}. pages and page_size come from the database header;
// last_copy_time is the file's modification time in ISO 8601 UTC: a copy is
// renamed into place whole, and nothing else writes the file while it is
// the standby. {"file", "present": false} when there is no such file.
nlohmann::json sqlite_copy_info(const std::string& path);

#endif
