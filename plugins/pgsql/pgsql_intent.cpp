/*
 * Keeps one JSON file per standby definition that tells how far a switch or activation has got, so
 * that it can be read back later. Storing a step replaces the file, and storing NONE or erasing
 * removes it. Loading accepts a missing file as no intent, but refuses one that lacks a known
 * action, a known step or either data directory.
 */
#include "plugins/pgsql/pgsql_intent.h"

#include "contracts/path_conf.h"
#include "plugins/pgsql/pgsql_clone_record.h"

#include <nlohmann/json.hpp>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

const char* const STATE_DIR = "/var/opt/marvane/orvest/$COMPONENT/pgsql";

// Indexed by Step, so the order must match the enum. The words are also what load() compares with,
// so renaming one makes records already on disk unreadable.
const char* const STEPS[] = {"none", "stopping", "promoting", "following"};

}  // namespace

std::string Pgsql_Intent_Record::Intent::text() const
{
  const std::string doing = action == "activate" ? "activating: " : "switching: ";
  const std::string at = checkpoint.empty() ? std::string() : " at checkpoint " + checkpoint;
  switch (step)
    {
    case STOPPING:
      return doing + "stopping the old primary " + old_primary_dir + " to promote " + new_primary_dir;
    case PROMOTING:
      // A switch always reads as having stopped the old primary; an activation does so only with
      // stopped_here set. Otherwise it gives "activating: old primary /a not running, promoting
      // /b", without the checkpoint.
      return doing + (stopped_here || action == "switch" ? "old primary stopped" + at
                                                          : "old primary " + old_primary_dir + " not running") +
             ", promoting " + new_primary_dir;
    case FOLLOWING:
      return doing + new_primary_dir + " promoted; the old primary " + old_primary_dir + " fenced" + at +
             (action == "switch" ? ", to follow it" : "");
    default:
      return "";
    }
}

Pgsql_Intent_Record::Pgsql_Intent_Record(const std::string& def_id)
  : _path(Path_Conf(STATE_DIR, "intent", true, (def_id + ".json").c_str(), 0750).str())
{
}

bool Pgsql_Intent_Record::load(Intent& intent, std::string& why) const
{
  // Cleared first, so a failed load leaves nothing of an earlier record in the caller's intent.
  intent = Intent();
  // With O_NOFOLLOW a symbolic link in place of the record fails to open and is reported as an
  // error.
  int fd = open(_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    {
      if (errno == ENOENT)
        return true;
      why = "cannot open " + _path + ": " + std::strerror(errno);
      return false;
    }
  std::string text;
  char buf[4096];
  ssize_t n;
  // Reading stops at 64 KiB, 16 full buffers; a longer record is cut off and then normally fails
  // to parse.
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1 << 16))
    text.append(buf, n);
  // Saved before close(), which may change errno.
  const int err = errno;
  close(fd);
  if (n < 0)
    {
      why = "cannot read " + _path + ": " + std::strerror(err);
      return false;
    }
  // Without exceptions, bad JSON yields a discarded value that is not an object; text_of then
  // returns "" for each key and the check below refuses the record.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  auto text_of = [&](const char* key) {
    return doc.is_object() && doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>()
                                                                        : std::string();
  };
  const std::string action = text_of("action"), step = text_of("step");
  Step found = NONE;
  for (int i = STOPPING; i <= FOLLOWING; ++i)
    if (step == STEPS[i])
      found = static_cast<Step>(i);
  // The addresses, checkpoint and stopped_here may be absent; they load as empty or false.
  if ((action != "switch" && action != "activate") || found == NONE || text_of("old_primary_dir").empty() ||
      text_of("new_primary_dir").empty())
    {
      why = _path + " is not an intent record";
      return false;
    }
  intent.action = action;
  intent.step = found;
  intent.old_primary = text_of("old_primary");
  intent.old_primary_dir = text_of("old_primary_dir");
  intent.new_primary = text_of("new_primary");
  intent.new_primary_dir = text_of("new_primary_dir");
  intent.checkpoint = text_of("checkpoint");
  intent.stopped_here = doc.contains("stopped_here") && doc["stopped_here"].is_boolean() &&
                        doc["stopped_here"].get<bool>();
  return true;
}

bool Pgsql_Intent_Record::store(const Intent& intent, std::string& why) const
{
  // "none" is never written, as load() would refuse it.
  if (intent.step == NONE)
    return erase(why);
  // The intent text and time are for readers of the file; load() ignores both.
  nlohmann::json doc = {{"action", intent.action},
                        {"step", STEPS[intent.step]},
                        {"intent", intent.text()},
                        {"old_primary", intent.old_primary},
                        {"old_primary_dir", intent.old_primary_dir},
                        {"new_primary", intent.new_primary},
                        {"new_primary_dir", intent.new_primary_dir},
                        {"checkpoint", intent.checkpoint},
                        {"stopped_here", intent.stopped_here},
                        {"time", static_cast<long long>(std::time(nullptr))}};
  return pgsql_replace_file(_path, doc.dump() + "\n", why);
}

bool Pgsql_Intent_Record::erase(std::string& why) const
{
  return pgsql_remove_file(_path, why);
}
