/*
 * Keeps one JSON file per standby definition, saying whether its copy is unfinished, complete or a
 * fenced old primary, and how to recognise it. The constructor fixes the path, load() checks the
 * file and fills a Copy, and store() writes a Copy back whole. Nothing is cached between calls.
 * Since store() replaces every field, a caller that wants to keep earlier values has to load them
 * first.
 */
#include "plugins/pgsql/pgsql_clone_record.h"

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

const char* const STATE_DIR = "/var/opt/marvane/orvest/$COMPONENT/pgsql";

std::string errno_text(const std::string& what)
{
  return what + ": " + std::strerror(errno);
}

// Anything but COMPLETE becomes "started"; NONE does not get here, as store() erases the record
// instead.
const char* status_text(Pgsql_Clone_Record::Status s)
{
  return s == Pgsql_Clone_Record::COMPLETE ? "complete" : "started";
}

}  // namespace

bool pgsql_replace_file(const std::string& path, const std::string& text, std::string& why)
{
  return replace_owned_file(path, text, why);
}

bool pgsql_remove_file(const std::string& path, std::string& why)
{
  return remove_owned_file(path, why);
}

std::string Pgsql_Clone_Record::state_dir()
{
  return Path_Conf(STATE_DIR, true, nullptr, 0750).dir();
}

std::string Pgsql_Clone_Record::tools_dir()
{
  return Path_Conf(STATE_DIR, "tools", true, nullptr, 0750).dir();
}

Pgsql_Clone_Record::Pgsql_Clone_Record(const std::string& def_id)
  : _path(Path_Conf(STATE_DIR, true, (def_id + ".json").c_str(), 0750).str())
{
}

// Blanks the copy first and fills it only after all checks, so a failed load leaves status NONE,
// the same as an absent file. Callers must look at the return value to tell the two apart.
bool Pgsql_Clone_Record::load(Copy& copy, std::string& why) const
{
  copy = Copy();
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
  // The size is checked before each append, which bounds the text: with full 4096-byte reads it
  // stops at 65536 bytes, after 16 of them. A longer record is cut off and then fails to parse as
  // JSON.
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1 << 16))
    text.append(buf, n);
  close(fd);
  if (n < 0)
    {
      why = errno_text("cannot read " + _path);
      return false;
    }
  // With exceptions off, bad JSON yields a discarded value that is no object. A missing key reads
  // as null through [], so it fails is_string() as well.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc["clone"].is_string() || !doc["data_dir"].is_string())
    {
      why = _path + " is not a clone record";
      return false;
    }
  const std::string st = doc["clone"].get<std::string>();
  if (st != "started" && st != "complete")
    {
      why = _path + " holds an unknown clone state '" + st + "'";
      return false;
    }
  // Only "clone" and "data_dir" are required. Other fields that are absent or of the wrong type
  // fall back to empty, false or 0: a "fenced" holding the string "true" loads as false.
  auto text_of = [&](const char* key) {
    return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
  };
  copy.status = st == "complete" ? COMPLETE : STARTED;
  copy.data_dir = doc["data_dir"].get<std::string>();
  copy.primary = text_of("primary");
  copy.primary_data_dir = text_of("primary_data_dir");
  copy.system_id = text_of("system_identifier");
  copy.marker = text_of("marker");
  copy.checkpoint = text_of("checkpoint");
  copy.fenced = doc.contains("fenced") && doc["fenced"].is_boolean() && doc["fenced"].get<bool>();
  copy.timeline = doc.contains("timeline") && doc["timeline"].is_number_integer() ? doc["timeline"].get<long>() : 0;
  return true;
}

bool Pgsql_Clone_Record::load(Status& status, std::string& data_dir, std::string& why) const
{
  Copy c;
  bool ok = load(c, why);
  status = c.status;
  data_dir = c.data_dir;
  return ok;
}

// Leaves the other fields at their defaults, so an earlier record's marker, system identifier,
// timeline and fence are dropped.
bool Pgsql_Clone_Record::store(Status status, const std::string& data_dir, const std::string& primary,
                               std::string& why) const
{
  Copy c;
  c.status = status;
  c.data_dir = data_dir;
  c.primary = primary;
  return store(c, why);
}

// The random UUID gives two copies of the same definition different markers. Its text takes 36
// characters plus the terminating null, hence 37.
std::string Pgsql_Clone_Record::new_marker(const std::string& def_id)
{
  uuid_t u;
  char text[37];
  uuid_generate_random(u);
  uuid_unparse_lower(u, text);
  return "standby " + def_id + " copy " + text;
}

bool Pgsql_Clone_Record::store(const Copy& copy, std::string& why) const
{
  // NONE is represented by having no file, which is also how load() reads it back.
  if (copy.status == NONE)
    return erase(why);
  nlohmann::json doc = {{"clone", status_text(copy.status)},
                        {"data_dir", copy.data_dir},
                        {"primary", copy.primary},
                        {"primary_data_dir", copy.primary_data_dir},
                        {"system_identifier", copy.system_id},
                        {"marker", copy.marker},
                        {"timeline", copy.timeline},
                        {"fenced", copy.fenced},
                        {"checkpoint", copy.checkpoint},
                        {"time", static_cast<long long>(std::time(nullptr))}};
  return pgsql_replace_file(_path, doc.dump() + "\n", why);
}

bool Pgsql_Clone_Record::erase(std::string& why) const
{
  return pgsql_remove_file(_path, why);
}
