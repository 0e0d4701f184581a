#ifndef PLUGINS_MARIADB_MARIADB_TOOL_INTERNAL_H
#define PLUGINS_MARIADB_MARIADB_TOOL_INTERNAL_H

// What the tool runner's files share; not part of the plug-in's interface.

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

namespace mariadb_tool_detail {

const size_t OUTPUT_LIMIT = 1 << 20;
const size_t ERROR_TAIL_LINES = 12;

long now_ms();
void close_fd(int& fd);
// Records a running tool's group in `dir` (empty: none); the record's path.
std::string record_group(const std::string& dir, pid_t pid);

// Keeps the last lines of a stream that arrives in pieces.
class Tail {
public:
  void add(const char* data, size_t n);
  std::vector<std::string> lines();

private:
  void flush();
  std::deque<std::string> _lines;
  std::string _partial;
};

}  // namespace mariadb_tool_detail

#endif
