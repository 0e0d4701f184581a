/*
 * Keeps one JSON record per standby definition on disk and turns it into a Copy and back. The
 * constructor fixes the path; load, store and erase then go to the file on each call, so nothing
 * of the record stays in memory between them. load and store must agree on the JSON keys and on
 * the two state words. NONE is not written as a state: it is the absence of the file, for reading
 * and for storing alike.
 */
#include "plugins/mariadb/mariadb_copy_record.h"

#include "contracts/path_conf.h"
#include "runtime/owned_files.h"

#include <nlohmann/json.hpp>

#include <errno.h>
#include <uuid/uuid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

const char* const STATE_DIR = "/var/opt/marvane/orvest/$COMPONENT/mariadb";

std::string errno_text(const std::string& what)
{
  return what + ": " + std::strerror(errno);
}

// NONE does not get here, because store turns it into an erase first; load accepts exactly these
// two words.
const char* status_text(Mariadb_Copy_Record::Status s)
{
  return s == Mariadb_Copy_Record::COMPLETE ? "complete" : "started";
}

}  // namespace

std::string Mariadb_Copy_Record::state_dir()
{
  return Path_Conf(STATE_DIR, true, nullptr, 0750).dir();
}

std::string Mariadb_Copy_Record::tools_dir()
{
  return Path_Conf(STATE_DIR, "tools", true, nullptr, 0750).dir();
}

Mariadb_Copy_Record::Mariadb_Copy_Record(const std::string& def_id)
  : _path(Path_Conf(STATE_DIR, true, (def_id + ".json").c_str(), 0750).str())
{
}

bool Mariadb_Copy_Record::load(Copy& copy, std::string& why) const
{
  // Each failure below returns before a field is set, so the status is NONE then too: only the
  // return value tells a missing record from an unreadable one.
  copy = Copy();
  // A record reached through a link, or someone else's, would name another
  // server as this standby's to overwrite or delete.
  std::string refusal;
  int fd = open_owned_file(_path.c_str(), O_RDONLY, 0, &refusal);
  if (fd < 0)
    {
      if (errno == ENOENT)
        return true;
      why = refusal.empty() ? errno_text("cannot open " + _path) : "refused " + _path + ": " + refusal;
      return false;
    }
  std::string text;
  char buf[4096];
  ssize_t n;
  // Stops once 65536 bytes are held, which bounds the memory used; a JSON object cut off there no
  // longer parses and is turned down below.
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1 << 16))
    text.append(buf, n);
  close(fd);
  if (n < 0)
    {
      why = errno_text("cannot read " + _path);
      return false;
    }
  // With exceptions off, bad JSON gives a discarded value, which is not an object. That test must
  // come first, since indexing such a value by key throws; in an object a missing key is added as
  // null and fails is_string.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc["copy"].is_string() || !doc["data_dir"].is_string())
    {
      why = _path + " is not a copy record";
      return false;
    }
  const std::string st = doc["copy"].get<std::string>();
  if (st != "started" && st != "complete")
    {
      why = _path + " holds an unknown copy state '" + st + "'";
      return false;
    }
  // Past copy and data_dir, a missing or mistyped member leaves its default instead of failing the
  // load.
  auto text_of = [&](const char* key) {
    return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) { return doc.contains(key) && doc[key].is_boolean() && doc[key].get<bool>(); };
  copy.status = st == "complete" ? COMPLETE : STARTED;
  copy.data_dir = doc["data_dir"].get<std::string>();
  copy.option_file = text_of("option_file");
  copy.written_option_file = text_of("written_option_file");
  copy.primary = text_of("primary");
  copy.primary_data_dir = text_of("primary_data_dir");
  // A negative, fractional or quoted number gives 0, the same as not known yet.
  copy.server_id = doc.contains("server_id") && doc["server_id"].is_number_unsigned()
                     ? doc["server_id"].get<unsigned long>()
                     : 0;
  copy.marker = text_of("marker");
  copy.copy_gtid = text_of("copy_gtid");
  copy.own_state = text_of("own_state");
  copy.fenced = flag("fenced");
  copy.fence_how = text_of("fence_how");
  copy.fence_gtid_state = text_of("fence_gtid_state");
  copy.fence_files = text_of("fence_files");
  return true;
}

std::string Mariadb_Copy_Record::new_marker(const std::string& def_id)
{
  uuid_t u;
  // Room for the 36 characters of a UUID and the closing NUL.
  char text[37];
  uuid_generate_random(u);
  uuid_unparse_lower(u, text);
  return "standby " + def_id + " copy " + text;
}

bool Mariadb_Copy_Record::store(const Copy& copy, std::string& why) const
{
  if (copy.status == NONE)
    return erase(why);
  // load does not read time back, so storing a loaded record again gives it a new time.
  nlohmann::json doc = {{"copy", status_text(copy.status)},
                        {"data_dir", copy.data_dir},
                        {"option_file", copy.option_file},
                        {"written_option_file", copy.written_option_file},
                        {"primary", copy.primary},
                        {"primary_data_dir", copy.primary_data_dir},
                        {"server_id", copy.server_id},
                        {"marker", copy.marker},
                        {"copy_gtid", copy.copy_gtid},
                        {"own_state", copy.own_state},
                        {"fenced", copy.fenced},
                        {"fence_how", copy.fence_how},
                        {"fence_gtid_state", copy.fence_gtid_state},
                        {"fence_files", copy.fence_files},
                        {"time", static_cast<long long>(std::time(nullptr))}};
  return replace_owned_file(_path, doc.dump() + "\n", why);
}

bool Mariadb_Copy_Record::erase(std::string& why) const
{
  return remove_owned_file(_path, why);
}
