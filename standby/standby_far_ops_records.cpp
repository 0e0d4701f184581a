// The operations' records: one file per standby, read once per process
// (a running record of a previous run becomes failed "agent restarted"),
// replaced whole at each change.
#include "standby/standby_far_ops.h"

#include "contracts/clock.h"
#include "contracts/path_conf.h"
#include "runtime/owned_files.h"
#include "standby/standby_def.h"
#include "standby/standby_far_step.h"
#include "standby/standby_outcome.h"

#include <ace/Log_Msg.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

const mode_t DIR_MODE = 0750;
// Far more than KEPT records of any step's answer; a bigger file is not ours.
const size_t MAX_FILE = 4 * 1024 * 1024;

const char* const RUNNING = "running";

std::string now_text()
{
  return utc_time_text(Clock::instance()->now());
}

// Returns an empty string with why set when the id or the directory will not do, so callers test
// empty() and need no second flag. The id is checked before it becomes part of a path. store_i()
// passes create as true; load_i() and discard() pass false.
std::string path_of(const std::string& id, bool create, std::string& why)
{
  if (!Standby_Def::is_storable_id(id))
    {
      why = "standby id " + id + " cannot name a file";
      return std::string();
    }
  Path_Conf path(Standby_Far_Ops::DIR, create, id.c_str(), DIR_MODE);
  if (!path.ok())
    {
      why = std::string("cannot make ") + path.dir() + ": " + std::strerror(errno);
      return std::string();
    }
  return path.str();
}

// Has three outcomes: true with missing set when there is no file, true with the content in text,
// and false with why set. load_i() depends on the difference: no file means no operations yet,
// while an unreadable one must fail the load.
bool read_small(const std::string& path, std::string& text, bool& missing, std::string& why)
{
  std::string refused;
  const int fd = open_owned_file(path.c_str(), O_RDONLY, 0, &refused);
  // ENOENT counts as a missing file only when open_owned_file gave no refusal of its own; a
  // refused file is an error even if errno happens to hold ENOENT.
  missing = fd < 0 && errno == ENOENT && refused.empty();
  if (missing)
    return true;
  if (fd < 0)
    {
      why = "cannot read " + path + ": " + (refused.empty() ? std::strerror(errno) : refused);
      return false;
    }
  char buf[8192];
  ssize_t n = 0;
  // Stops at the first chunk that takes text past MAX_FILE, so at most 8192 bytes more than the
  // limit are held. On that exit n is still positive, so the read error test is passed over and
  // the size test below reports it. An interrupted read goes round again and appends nothing.
  while (text.size() <= MAX_FILE && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0)
      text.append(buf, static_cast<size_t>(n));
  // Taken before close(), which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n < 0)
    {
      why = "cannot read " + path + ": " + std::strerror(err);
      return false;
    }
  if (text.size() > MAX_FILE)
    {
      why = path + " is larger than an operations file can be";
      return false;
    }
  return true;
}

std::string text_member(const nlohmann::json& j, const char* key)
{
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

bool Standby_Far_Ops::load_i(const std::string& id, Entry& e, std::string& why)
{
  // A failure up to the parse leaves loaded false, so entry_i() tries the file again at the next
  // call.
  const std::string path = path_of(id, false, why);
  if (path.empty())
    return false;
  std::string text;
  bool missing = false;
  if (!read_small(path, text, missing, why))
    return false;
  e.ops.clear();
  if (missing)
    {
      // No file is a complete answer: the entry is loaded and empty, and entry_i() does not go to
      // the disk for it again.
      e.loaded = true;
      return true;
    }
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
  // in the refusal below.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("ops") || !doc["ops"].is_array())
    {
      // Never taken for empty: an op id in it could run twice.
      why = "the operations file " + path + " does not hold {\"ops\": [...]}";
      return false;
    }
  bool restarted = false;
  for (const nlohmann::json& r : doc["ops"])
    {
      // A record without an op id could not be found by find_i(). It is left out of memory, and so
      // also out of the file at the next store.
      if (!r.is_object() || text_member(r, "op").empty())
        continue;
      Op op;
      op.s.op = text_member(r, "op");
      op.s.step = text_member(r, "step");
      op.s.caller = text_member(r, "caller");
      op.s.state = text_member(r, "state");
      op.s.percent = r.contains("percent") && r["percent"].is_number_integer() ? r["percent"].get<int>() : 0;
      op.s.text = text_member(r, "text");
      op.s.result = r.contains("result") ? r["result"] : nlohmann::json();
      op.s.reason = text_member(r, "reason");
      op.s.started_at = text_member(r, "started_at");
      op.s.ended_at = text_member(r, "ended_at");
      // A record with no state is treated as running too, since nothing shows that it ended.
      if (op.s.state == RUNNING || op.s.state.empty())
        {
          // No step of this process runs it: the daemon stopped during it.
          op.s.state = "failed";
          op.s.reason = "agent restarted";
          op.s.ended_at = now_text();
          restarted = true;
          ACE_ERROR((LM_WARNING, ACE_TEXT("Standby %C: operation %C (%C) of host %C was running when the daemon "
                                          "stopped; recorded failed\n"),
                     id.c_str(), op.s.op.c_str(), op.s.step.c_str(), op.s.caller.c_str()));
        }
      e.ops.push_back(std::move(op));
    }
  // Set before the store, so that a failed store does not make the next entry_i() read the old
  // file over these records.
  e.loaded = true;
  if (restarted && !store_i(id, e, why))
    {
      // The answer is right in memory; a later store tries again.
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), id.c_str(), why.c_str()));
      why.clear();
    }
  return true;
}

// Writes all records of the entry at once; a running step goes in with its percent and text of
// this moment, through snapshot().
bool Standby_Far_Ops::store_i(const std::string& id, const Entry& e, std::string& why)
{
  const std::string path = path_of(id, true, why);
  if (path.empty())
    return false;
  nlohmann::json ops = nlohmann::json::array();
  for (const Op& op : e.ops)
    {
      nlohmann::json r = snapshot(op).to_json();
      r["caller"] = op.s.caller;
      ops.push_back(std::move(r));
    }
  // The replace handler puts a substitute for invalid UTF-8 in a step's text, where the default
  // handler would throw and the record would not be stored.
  const std::string text =
    nlohmann::json{{"ops", std::move(ops)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return replace_owned_file(path, text, why);
}

// The first use of an id creates its entry and reads its file. Null means that the load failed and
// why says how; the entry stays in the map unloaded.
Standby_Far_Ops::Entry* Standby_Far_Ops::entry_i(const std::string& id, std::string& why)
{
  Entry& e = _entries[id];
  if (!e.loaded && !load_i(id, e, why))
    return nullptr;
  return &e;
}

// The pointer refers into the deque: it outlives records added at the end, but not the removal of
// its own record.
Standby_Far_Ops::Op* Standby_Far_Ops::find_i(Entry& e, const std::string& op_id)
{
  for (Op& op : e.ops)
    if (op.s.op == op_id)
      return &op;
  return nullptr;
}

Standby_Far_Ops::State Standby_Far_Ops::snapshot(const Op& op)
{
  // While the step runs, its own percent and text are newer than the record's; once the state has
  // changed, the stored values stand.
  State s = op.s;
  if (op.step && s.state == RUNNING)
    {
      s.percent = op.step->percent();
      s.text = op.step->text();
    }
  return s;
}

void Standby_Far_Ops::recover()
{
  std::string why;
  const std::string dir = Path_Conf(DIR, false, nullptr, DIR_MODE).str();
  ::DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return;   // none yet
  // The names are collected and the directory closed before any load, because loading a file with
  // a running record replaces it in this same directory.
  std::vector<std::string> ids;
  while (const dirent* de = ::readdir(d))
    {
      const std::string name = de->d_name;
      // The length test comes first so that size() - 4 cannot wrap around for a short name.
      if (Standby_Def::is_storable_id(name) && (name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0))
        ids.push_back(name);
    }
  ::closedir(d);
  std::lock_guard<std::mutex> g(_lock);
  // A file that fails to load is logged and the others are still recovered.
  for (const std::string& id : ids)
    if (entry_i(id, why) == nullptr)
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), id.c_str(), why.c_str()));
}

bool Standby_Far_Ops::discard(const std::string& id, std::string& why)
{
  std::lock_guard<std::mutex> g(_lock);
  const auto it = _entries.find(id);
  if (it != _entries.end())
    {
      // A step that runs still (it cannot under the removal's lock, but
      // one started just before) keeps its record.
      std::deque<Op> running;
      for (Op& op : it->second.ops)
        if (op.step)
          running.push_back(std::move(op));
      it->second.ops.swap(running);
      if (!it->second.ops.empty())
        return store_i(id, it->second, why);
    }
  // Reached with no step left, and also when the id has no entry in memory: the file on disk goes
  // either way.
  const std::string path = path_of(id, false, why);
  return !path.empty() && remove_owned_file(path, why);
}
