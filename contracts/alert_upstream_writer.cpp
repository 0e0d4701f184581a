#include "contracts/alert_upstream_writer.h"

#include "contracts/alert_text.h"
#include "contracts/clock.h"
#include "contracts/host_settings.h"
#include "contracts/path_conf.h"
#include "runtime/owned_files.h"

#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A string must not be built from a null pointer, so null is turned into JSON null here.
nlohmann::json text_or_null(const char* s)
{
  if (s == nullptr)
    return nullptr;
  return s;
}

// Makes each level in turn: for "/var/spool/a.log" first "/var", then "/var/spool". EEXIST is
// accepted, also when another process was quicker; a plain file in the way passes too and shows up
// when the spool is opened.
bool make_parent_dirs(const std::string& path)
{
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return true;
  const std::string dir = path.substr(0, slash);
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips the leading slash. The last search gives npos, so substr() takes
    // the whole directory and the loop ends after it.
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty())
      continue;
    if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}

}  // namespace

Alert_Upstream_Writer::Alert_Upstream_Writer() = default;

bool Alert_Upstream_Writer::write(ACE_UINT64 code, const nlohmann::json& detail,
                                  const char* host_id, const char* resource_id,
                                  const char* standby_id, const char* instance_uuid,
                                  const time_t* begin, const time_t* end,
                                  const ACE_INT64* revision, const char* extra, int count)
{
  std::string line;
  try {
    nlohmann::json j = nlohmann::json::object();
    j["code"] = code;
    j["detail"] = detail;
    j["host_id"] = text_or_null(host_id);
    j["resource_id"] = text_or_null(resource_id);
    j["standby_id"] = text_or_null(standby_id);
    j["instance_uuid"] = text_or_null(instance_uuid);
    j["begin"] = begin != nullptr ? nlohmann::json(static_cast<long long>(*begin)) : nlohmann::json();
    j["end"] = end != nullptr ? nlohmann::json(static_cast<long long>(*end)) : nlohmann::json();
    j["revision"] = revision != nullptr ? nlohmann::json(static_cast<long long>(*revision))
                                        : nlohmann::json();
    j["extra"] = text_or_null(extra);
    j["count"] = count;
    j["time"] = static_cast<long long>(Clock::instance()->now());
    // For people reading the spool; "code" stays the packed number.
    j["decoded"] = decode_alert_code(code);
    j["text"] = alert_text(code, detail, standby_id, resource_id, host_id);
    line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Failed to format alert: %C\n"), e.what()));
    return false;
  }

  const std::string path = Host_Settings::instance()->alert_spool();
  if (!make_parent_dirs(path)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Failed to create alert spool directory of %C: %m\n"),
               path.c_str()));
    return false;
  }
  // Under the daemon's root the spool is its own file: never one a link
  // planted there points to.
  std::string why;
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  const int fd = in_host_state(path) ? open_owned_file(path.c_str(), flags, 0640, &why)
                                     : ::open(path.c_str(), flags, 0640);
  if (fd < 0) {
    if (!why.empty())
      ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Refused alert spool %C: %C\n"), path.c_str(), why.c_str()));
    else
      ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Failed to open alert spool %C: %m\n"), path.c_str()));
    return false;
  }
  // One write per line: with O_APPEND the kernel places it whole at the end,
  // so lines of concurrent writers never interleave. A short write would
  // leave a torn line; it is reported as not stored.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  bool stored = n == static_cast<ssize_t>(line.size());
  if (!stored)
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Failed to write alert spool %C: %m\n"), path.c_str()));
  else if (::fsync(fd) != 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Failed to sync alert spool %C: %m\n"), path.c_str()));
    stored = false;
  }
  if (::close(fd) != 0 && stored) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Failed to close alert spool %C: %m\n"), path.c_str()));
    stored = false;
  }
  return stored;
}

std::vector<nlohmann::json> read_alert_spool(const std::string& path)
{
  std::vector<nlohmann::json> out;
  // A file that cannot be opened gives an empty vector, just like an empty spool.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a torn or empty line comes back as a discarded value.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded())
      out.push_back(std::move(j));
  }
  return out;
}
