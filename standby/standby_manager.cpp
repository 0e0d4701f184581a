#include "standby/standby_manager.h"

#include "contracts/host_id.h"
#include "contracts/job.h"
#include "contracts/job_event_manager.h"
#include "contracts/path_conf.h"
#include "kort/directory_iterator.h"
#include "standby/standby_creator.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_def_reader.h"
#include "standby/standby_history.h"
#include "standby/standby_registry.h"
#include "standby/standby_scheduler.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Guards the instance pointer only; a leaf lock.
std::mutex instance_lock;
Standby_Manager* the_instance = nullptr;

// The text of every definition file read at start-up, one after the other:
// read() into one buffer kept for the whole load, instead of mapping and
// unmapping each small file (the unmapping's TLB flushes interrupt every CPU
// the process runs on).
std::vector<char>& def_buffer()
{
  static thread_local std::vector<char> buffer;
  return buffer;
}

// The whole file `name` of the directory `dir_fd` (AT_FDCWD: `name` is a
// path) into buffer; its size, or -1 with errno. An empty file is refused
// (EINVAL), as a mapping of it would be. Opened relative to the listed
// directory, so the path is not walked again for every file, and read
// without asking its size: a read that does not fill the room left is the
// end of a regular file, so a definition costs one read.
ssize_t read_whole_file(int dir_fd, const char* name, std::vector<char>& buffer)
{
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  ssize_t total = 0;
  try
    {
      if (buffer.size() < 65536)
        buffer.resize(65536);
      for (;;)
        {
          if (static_cast<size_t>(total) == buffer.size())
            buffer.resize(buffer.size() * 2);
          const size_t room = buffer.size() - static_cast<size_t>(total);
          const ssize_t n = ::read(fd, buffer.data() + total, room);
          if (n < 0 && errno == EINTR)
            continue;
          if (n < 0)
            {
              total = -1;
              break;
            }
          total += n;
          if (n == 0 || static_cast<size_t>(n) < room)
            break;
        }
    }
  catch (const std::bad_alloc&)
    {
      errno = ENOMEM;
      total = -1;
    }
  int const err = errno;
  ::close(fd);
  errno = err;
  if (total == 0)
    {
      errno = EINVAL;
      return -1;
    }
  return total;
}

// A definition file read ahead of its registration.
struct Loaded {
  std::string path;
  Standby_Def_var def;      // none: the file did not load (logged)
  bool temporary = false;   // an unfinished write, removed
};

// The files read ahead, in order, from the reading thread to the one that
// registers them. Each side wakes the other only when it waits: the
// registration as soon as there is a file, the reader once half the queue
// is free again (so a reader ahead is woken once per half queue, not once
// per file).
class Def_Queue {
public:
  // false once stop() was called: the reader ends.
  bool push(Loaded&& loaded)
  {
    std::unique_lock<std::mutex> guard(_lock);
    while (_items.size() >= CAPACITY && !_stopped)
      {
        _pusher_waits = true;
        _room.wait(guard);
      }
    if (_stopped)
      return false;
    _items.push_back(std::move(loaded));
    if (_popper_waits)
      {
        _popper_waits = false;
        _ready.notify_one();
      }
    return true;
  }
  // false when the reader has ended and nothing is left.
  bool pop(Loaded& out)
  {
    std::unique_lock<std::mutex> guard(_lock);
    while (_items.empty() && !_closed)
      {
        _popper_waits = true;
        _ready.wait(guard);
      }
    if (_items.empty())
      return false;
    out = std::move(_items.front());
    _items.pop_front();
    if (_pusher_waits && _items.size() <= CAPACITY / 2)
      {
        _pusher_waits = false;
        _room.notify_one();
      }
    return true;
  }
  // The reader is done.
  void close()
  {
    std::lock_guard<std::mutex> guard(_lock);
    _closed = true;
    _ready.notify_all();
  }
  // The registration is done (also when it failed): the reader stops.
  void stop()
  {
    std::lock_guard<std::mutex> guard(_lock);
    _stopped = true;
    _room.notify_all();
  }

private:
  static const size_t CAPACITY = 64;
  std::mutex _lock;
  std::condition_variable _ready;
  std::condition_variable _room;
  std::deque<Loaded> _items;
  bool _pusher_waits = false;
  bool _popper_waits = false;
  bool _closed = false;
  bool _stopped = false;
};

void queue_deleted(Job_Deleted_Event* ev)
{
  if (ev != nullptr)
    Job_Event_Manager::instance()->putq(ev, nullptr);
}

// Saves a definition being registered or replaced; the file keeps its
// previous content when this fails, and the caller refuses the change.
bool save_def(const Standby_Def& def)
{
  if (def.save())
    return true;
  int const err = errno;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to save standby definition %C, errno=%d, %m\n"), def.id().c_str(), err));
  errno = err;
  return false;
}

std::string save_failure(const Standby_Def& def)
{
  return "cannot save the definition of standby " + def.id() + ": " + std::strerror(errno);
}

// True when text holds no C0 control character and no DEL; else false with
// what and where in why.
bool control_free(const char* what, const std::string& text, std::string& why)
{
  for (size_t i = 0; i < text.size(); ++i)
    {
      unsigned char const c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == 0x7f)
        {
          char code[8];
          std::snprintf(code, sizeof code, "0x%02x", c);
          why = std::string(what) + " holds the control character " + code + " at offset " + std::to_string(i);
          return false;
        }
    }
  return true;
}

}  // namespace

Standby_Manager* Standby_Manager::instance()
{
  std::lock_guard<std::mutex> guard(instance_lock);
  if (the_instance == nullptr)
    the_instance = new (std::nothrow) Standby_Manager;
  return the_instance;
}

void Standby_Manager::close_instance()
{
  Standby_Manager* m;
  {
    std::lock_guard<std::mutex> guard(instance_lock);
    m = the_instance;
    the_instance = nullptr;
  }
  delete m;
}

Standby_Manager::Standby_Manager() : _closing(false) {}

Standby_Manager::~Standby_Manager()
{
  cancel_all_standbys(true);
  // Every standby is closed and no call holds one: deleting them leaves
  // nothing behind that refers to them.
  _standbys.clear();
}

Standby_Manager::standbys_type& Standby_Manager::standbys()
{
  return _standbys;
}

Standby_Manager::lock_type& Standby_Manager::mutex()
{
  return _lock;
}

bool Standby_Manager::open()
{
  try
    {
      Path_Conf conf(Standby_Def::DEFS_DIR, true, nullptr, 0750);
      std::string dir = conf.str();
      dir += "/";
      // Before any standby reads its history.
      Standby_History::remove_temporaries();
      kort::Directory_Iterator it;
      if (it.open(dir.c_str()) != 0)
        return true;
      // Loaded in name order (names are ids): each registration then
      // extends the registry's ordered maps at their end, where the last
      // insertion left the path in cache, instead of a walk through cold
      // nodes for each of their lookups (a fifth of a start-up at 10,000
      // standbys). Of two files holding one id, the one whose name sorts
      // last is the update that stays, whatever the file system's order.
      std::vector<std::string> names;
      while (it.next() == 1)
        if (it.type() == S_IFREG)
          names.emplace_back(it.name());
      std::sort(names.begin(), names.end());

      // Reading and parsing the files is work of its own: a second thread
      // does it ahead of the registrations, in order, a bounded queue
      // between them. Without that thread the files are read here.
      Def_Queue queue;
      auto read_ahead = [&](size_t at) {
        const std::string& n = names[at];
        Loaded loaded;
        loaded.path = dir + n;
        if (Standby_Def::is_temporary_file_name(n.c_str()))
          {
            // A definition write that never completed; the definition it
            // would have replaced is still in its own file.
            loaded.temporary = true;
            if (::unlink(loaded.path.c_str()) == 0)
              ACE_DEBUG((LM_NOTICE, ACE_TEXT("Removed unfinished standby definition %C\n"), loaded.path.c_str()));
          }
        else
          loaded.def = load_def(it.fd(), n.c_str(), loaded.path.c_str());
        return loaded;
      };
      std::thread reader;
      try
        {
          reader = std::thread([&] {
            try
              {
                size_t at = 0;
                while (at < names.size() && queue.push(read_ahead(at)))
                  ++at;
              }
            catch (...)
              {
                // Out of memory: the registration reads the rest itself.
              }
            queue.close();
          });
        }
      catch (const std::exception&)
        {
          queue.close();
        }
      bool ahead = reader.joinable();
      struct Joined {
        std::thread& t;
        Def_Queue& q;
        ~Joined()
        {
          q.stop();
          if (t.joinable())
            t.join();
        }
      } joined{reader, queue};

      for (size_t at = 0; at < names.size(); ++at)
        {
          Loaded loaded;
          // A reader that ended early leaves the rest to this thread.
          if (!ahead || !queue.pop(loaded))
            {
              ahead = false;
              loaded = read_ahead(at);
            }
          if (loaded.temporary)
            continue;
          if (!loaded.def)
            {
              ACE_ERROR((LM_WARNING, ACE_TEXT("Unknown standby definition %C\n"), loaded.path.c_str()));
              continue;
            }
          std::string why;
          add_standby(loaded.def, false, why);
        }
      std::vector<char>().swap(def_buffer());
    }
  catch (...)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, loading standby definitions failed\n")));
    }
  return true;
}

Standby_Def_var Standby_Manager::load_def(const char* path)
{
  return load_def(AT_FDCWD, path, path);
}

Standby_Def_var Standby_Manager::load_def(int dir_fd, const char* name, const char* path)
{
  std::vector<char>& buffer = def_buffer();
  const ssize_t size = read_whole_file(dir_fd, name, buffer);
  if (size < 0)
    {
      int const err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load standby definition %C into memory, errno=%d, %m\n"), path, err));
      return Standby_Def_var();
    }
  Standby_Def_Reader reader;
  if (!reader.open() || !reader.read(buffer.data(), static_cast<size_t>(size)) || !reader.read(nullptr, 0))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse standby definition %C\n"), path));
      return Standby_Def_var();
    }
  Standby_Def_var def = reader.get();
  if (def)
    def->loaded_from(path);
  return def;
}

bool Standby_Manager::submit_standby(Standby_Def_var def)
{
  std::string why;
  return submit_standby(def, why);
}

bool Standby_Manager::submit_standby(Standby_Def_var def, std::string& why)
{
  return add_standby(def, true, why);
}

Standby* Standby_Manager::get_standby(const std::string& id)
{
  standbys_type::iterator it = _standbys.find(id);
  if (it == _standbys.end())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C not found\n"), id.c_str()));
      return nullptr;
    }
  return it->second;
}

bool Standby_Manager::add_standby(Standby_Def_var def, bool create, std::string& why)
{
  if (!def)
    {
      why = "no definition";
      ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, def is NULL:\n%?\n")), false);
    }
  // Ids go into log lines, file names and replies as they are: one with a
  // line break or another control character would forge log lines. Checked
  // before anything logs them.
  if (create && (!control_free("the standby id", def->id(), why) ||
                 !control_free("the source resource id", def->source().id, why) ||
                 !control_free("the target resource id", def->target().id, why)))
    {
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby definition refused: %C\n"), why.c_str()), false);
    }
  ACE_Write_Guard<lock_type> guard(_lock);
  if (!guard.locked())
    {
      why = "the standby registry is busy";
      return false;
    }
  if (_closing)
    {
      why = "the standby service is stopping";
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C refused: %C\n"), def->id().c_str(), why.c_str()), false);
    }
  try
    {
      Standby_Creator_Map* creators = Standby_Creator_Map::instance();
      Standby_Creator* creator = creators != nullptr ? creators->find(def->agent()) : nullptr;
      standbys_type::iterator it = _standbys.find(def->id());
      if (it != _standbys.end())
        {
          Standby* standby = it->second;
          if (being_removed(standby))
            {
              why = "standby " + def->id() + " is being removed";
              ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C refused: %C\n"), def->id().c_str(), why.c_str()),
                               false);
            }
          Standby_Def_var old = standby->def();
          if (create && !creator_accepts(creator, *def, standby, why))
            return false;
          if (!update_standby(*standby, def, why))
            return false;
          if (!save_def(*def))
            {
              why = save_failure(*def);
              // The file still holds the definition the standby had: go
              // back to it, so that what runs is what a restart reads.
              std::string ignored;
              if (old)
                update_standby(*standby, old, ignored);
              return false;
            }
          ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C is updated for %C\n"), def->id().c_str(), def->agent().c_str()));
          // The timer follows the new schedule: re-armed, or withdrawn when
          // the schedule has no interval any more.
          Standby_Scheduler::instance()->reschedule(standby);
          return true;
        }

      if (!check_conflict(def, why))
        return false;
      // The plug-in has its word before anything is saved.
      if (create && !creator_accepts(creator, *def, nullptr, why))
        {
          release(*def);
          return false;
        }
      // A primary on another host is served there; its definition is kept
      // here even when this host has no creator for it.
      bool const foreign = def->source().host_id != Host_ID::instance()->c_str();
      if (create && foreign && !save_def(*def))
        {
          why = save_failure(*def);
          release(*def);
          return false;
        }

      if (creator == nullptr)
        {
          release(*def);
          why = "no standby creator for agent '" + def->agent() + "'";
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby creator not found for %C\n"), def->agent().c_str()), false);
        }
      // Saved before the standby exists: a submission the disk cannot keep
      // is refused whole rather than registered until the next restart.
      if (create && !foreign && !save_def(*def))
        {
          why = save_failure(*def);
          release(*def);
          return false;
        }
      Standby* made = nullptr;
      try
        {
          made = creator->create(def);
        }
      catch (...)
        {
          made = nullptr;
        }
      if (made == nullptr)
        {
          release(*def);
          why = "the standby creator for agent '" + def->agent() + "' made no standby";
          // Saved just above for this submission: a refused one leaves
          // nothing for the next start-up to load.
          if (create && !foreign)
            def->remove();
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby creator for %C made no standby\n"), def->agent().c_str()),
                           false);
        }
      // A standby without its record can never act: a submission that
      // cannot have one is refused whole, leaving nothing behind.
      if (create && made->activity() == nullptr)
        {
          made->close();
          delete made;
          release(*def);
          if (!foreign)
            def->remove();
          why = "cannot create the activity record of standby " + def->id() + " in " +
                Path_Conf(Standby_Activity_Path_Conf::prefix, false, nullptr, 0750).str() + " (see the log)";
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C refused: %C\n"), def->id().c_str(), why.c_str()), false);
        }
      std::string key = def->id();
      // The map owns the standby from here, also when the insertion throws.
      std::pair<standbys_type::iterator, bool> ins;
      try
        {
          ins = _standbys.insert(key, made);
        }
      catch (...)
        {
          release(*def);
          throw;
        }
      Standby* standby = ins.first->second;
      Standby_Registry::add(standby);
      if (create)
        {
          ACE_DEBUG(
            (LM_INFO, ACE_TEXT("Standby %C is submitted for %C\n"), def->id().c_str(), def->agent().c_str()));
          standby->create();
        }
      else
        {
          ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C is loaded for %C\n"), def->id().c_str(), def->agent().c_str()));
          if (standby->enabled() && standby->scheduled())
            Standby_Scheduler::instance()->schedule(standby);
        }
      return true;
    }
  catch (...)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, adding standby %C failed\n"),
                 def->id().c_str()));
      why = "internal error (out of memory?)";
      return false;
    }
}

// An update may move the standby to other resources: the new ids must not
// belong to another standby, and the claims follow the definition.
bool Standby_Manager::update_standby(Standby& standby, Standby_Def_var def, std::string& why)
{
  Standby_Def_var old = standby.def();
  if (!old)
    return standby.update(def);
  if (def->agent() != old->agent())
    {
      // The standby refuses it and logs why; the caller is told as much.
      why = "standby " + old->id() + " is of agent '" + old->agent() +
            "': a definition of another agent is another standby (remove it, then submit the new definition)";
      return standby.update(def);
    }
  const std::string& old_source = old->source().id;
  const std::string& old_target = old->target().id;
  const std::string& source = def->source().id;
  const std::string& target = def->target().id;
  if (source == old_source && target == old_target)
    return standby.update(def);

  auto held_by_other = [&](const std::string& id) {
    return id != old_source && id != old_target && _resources.count(id) != 0;
  };
  if (held_by_other(source))
    {
      why = "primary resource " + source + " already has a standby job";
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Primary resource %C already has a standby job\n"), source.c_str()),
                       false);
    }
  if (target == source || held_by_other(target))
    {
      why = "standby resource " + target + " already has a standby job";
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby resource %C already has a standby job\n"), target.c_str()),
                       false);
    }
  // Claim the new ids first, so a failed insertion leaves the old claims.
  bool const new_source = _resources.insert(source).second;
  bool new_target = false;
  try
    {
      new_target = _resources.insert(target).second;
    }
  catch (...)
    {
      if (new_source)
        _resources.erase(source);
      throw;
    }
  if (!standby.update(def))
    {
      if (new_source)
        _resources.erase(source);
      if (new_target)
        _resources.erase(target);
      return false;
    }
  for (const std::string* id : {&old_source, &old_target})
    if (*id != source && *id != target)
      _resources.erase(*id);
  return true;
}

bool Standby_Manager::check_conflict(Standby_Def_var def, std::string& why)
{
  const std::string& source = def->source().id;
  const std::string& target = def->target().id;
  if (!_resources.insert(source).second)
    {
      why = "primary resource " + source + " already has a standby job";
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Primary resource %C already has a standby job\n"), source.c_str()),
                       false);
    }
  bool target_claimed = false;
  try
    {
      target_claimed = _resources.insert(target).second;
    }
  catch (...)
    {
      _resources.erase(source);
      throw;
    }
  if (!target_claimed)
    {
      // The source was claimed just now by this refused definition.
      _resources.erase(source);
      why = "standby resource " + target + " already has a standby job";
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby resource %C already has a standby job\n"), target.c_str()),
                       false);
    }
  return true;
}

bool Standby_Manager::creator_accepts(Standby_Creator* creator, const Standby_Def& def, const Standby* current,
                                      std::string& why)
{
  if (creator == nullptr)
    return true;   // refused further on, or kept for the host that serves it
  bool ok = false;
  std::string reason;
  try
    {
      ok = creator->check_submit(def, current, _standbys, reason);
    }
  catch (...)
    {
      ok = false;
      reason = "the standby creator could not check it";
    }
  if (ok)
    return true;
  why = reason.empty() ? std::string("refused by the standby creator for agent '") + def.agent() + "'" : reason;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C refused: %C\n"), def.id().c_str(), why.c_str()));
  return false;
}

// Gives back the ids of a definition that holds both (a registered standby's,
// or one whose addition claimed them and then failed).
void Standby_Manager::release(const Standby_Def& def)
{
  _resources.erase(def.source().id);
  _resources.erase(def.target().id);
}

// A call in flight on a standby: let go when the call returns.
struct Standby_Manager::Hold {
  Standby_Manager& owner;
  const Standby* standby;
  ~Hold() { owner.let_go(standby, false); }
};

Standby_Manager::Found Standby_Manager::hold_standby(const std::string& id, bool removing, Standby*& out)
{
  out = nullptr;
  ACE_Read_Guard<lock_type> guard(_lock);
  if (!guard.locked())
    return REFUSED;
  if (_closing)
    {
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C refused: the standby service is stopping\n"), id.c_str()),
                       REFUSED);
    }
  Standby* standby = get_standby(id);
  if (standby == nullptr)
    return NOT_FOUND;
  try
    {
      std::lock_guard<std::mutex> hold(_hold_lock);
      std::map<const Standby*, Holds>::iterator it = _holds.find(standby);
      if (it != _holds.end() && it->second.removing)
        {
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C is being removed\n"), id.c_str()), BEING_REMOVED);
        }
      if (it == _holds.end())
        it = _holds.emplace(standby, Holds{0, false}).first;
      ++it->second.calls;
      if (removing)
        it->second.removing = true;
    }
  catch (const std::exception&)
    {
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C refused: out of memory\n"), id.c_str()), REFUSED);
    }
  out = standby;
  return FOUND;
}

void Standby_Manager::let_go(const Standby* standby, bool removed)
{
  std::lock_guard<std::mutex> hold(_hold_lock);
  std::map<const Standby*, Holds>::iterator it = _holds.find(standby);
  if (it == _holds.end())
    return;
  if (it->second.calls > 0)
    --it->second.calls;
  if (removed || (it->second.calls == 0 && !it->second.removing))
    _holds.erase(it);
  // Under the lock: a waiter may delete the manager as soon as it wakes.
  _hold_released.notify_all();
}

bool Standby_Manager::being_removed(const Standby* standby)
{
  std::lock_guard<std::mutex> hold(_hold_lock);
  std::map<const Standby*, Holds>::const_iterator it = _holds.find(standby);
  return it != _holds.end() && it->second.removing;
}

bool Standby_Manager::hold_all(std::vector<Standby*>& held)
{
  ACE_Read_Guard<lock_type> guard(_lock);
  if (!guard.locked() || _closing)
    return false;
  held.reserve(_standbys.size());
  std::lock_guard<std::mutex> hold(_hold_lock);
  for (standbys_type::iterator s = _standbys.begin(); s != _standbys.end(); ++s)
    {
      std::map<const Standby*, Holds>::iterator it = _holds.find(s->second);
      if (it != _holds.end() && it->second.removing)
        continue;   // the removal cancels it
      if (it == _holds.end())
        it = _holds.emplace(s->second, Holds{0, false}).first;
      ++it->second.calls;
      held.push_back(s->second);
    }
  return true;
}

void Standby_Manager::wait_for_holds(const Standby* standby, unsigned long own)
{
  std::unique_lock<std::mutex> hold(_hold_lock);
  _hold_released.wait(hold, [&] {
    if (standby == nullptr)
      return _holds.empty();
    std::map<const Standby*, Holds>::const_iterator it = _holds.find(standby);
    return it == _holds.end() || it->second.calls <= own;
  });
}

bool Standby_Manager::forward(const std::string& id, bool (Standby::*op)())
{
  Standby* standby = nullptr;
  if (hold_standby(id, false, standby) != FOUND)
    return false;
  // The manager's lock is not held here: waiting for this standby's
  // running action keeps no other call waiting.
  Hold hold{*this, standby};
  return (standby->*op)();
}

bool Standby_Manager::create_standby(const std::string& id)
{
  return forward(id, &Standby::create);
}

bool Standby_Manager::sync_standby(const std::string& id)
{
  return forward(id, &Standby::sync);
}

bool Standby_Manager::switch_standby(const std::string& id)
{
  return forward(id, &Standby::switch_);
}

bool Standby_Manager::activate_standby(const std::string& id)
{
  return forward(id, &Standby::activate);
}

bool Standby_Manager::open_readonly(const std::string& id)
{
  return forward(id, &Standby::open_readonly);
}

bool Standby_Manager::enable_standby(const std::string& id)
{
  return forward(id, &Standby::enable);
}

bool Standby_Manager::disable_standby(const std::string& id)
{
  return forward(id, &Standby::disable);
}

bool Standby_Manager::cancel_standby(const std::string& id)
{
  return forward(id, &Standby::cancel);
}

bool Standby_Manager::remove_standby(const std::string& id)
{
  std::string why;
  return remove_standby(id, false, why);
}

bool Standby_Manager::remove_standby(const std::string& id, bool force, std::string& why)
{
  Standby* standby = nullptr;
  switch (hold_standby(id, true, standby))
    {
    case FOUND:
      break;
    case NOT_FOUND:
      // Nothing registered, but the job service may still list the job.
      queue_deleted(new (std::nothrow) Job_Deleted_Event(id));
      return true;
    case BEING_REMOVED:
      return true;   // the removal under way reports it
    default:
      why = "the standby service is stopping";
      return false;
    }
  try
    {
      // Nothing new starts from here on; the cancel waits for a running
      // action, and calls that waited for it as well return without one.
      // None of it holds the manager's lock.
      standby->stop_actions();
      standby->cancel();

      // Each step that fails keeps the standby registered (unless forced),
      // so the operator sees why and can remove it again once mended; a
      // step that succeeded is harmless to repeat.
      std::string left;
      auto failed = [&](const std::string& step, const std::string& what_stays) {
        if (!force)
          {
            why = step;
            standby->removal_failed(why);
            ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C not removed: %C\n"), id.c_str(), why.c_str()));
            return true;
          }
        left += (left.empty() ? "" : "; ") + what_stays;
        return false;
      };
      std::string reason;
      if (!standby->clean_up(reason) &&
          failed("the clean-up failed: " + reason, "what the clean-up did not remove (" + reason + ")"))
        {
          end_removal(standby);
          return false;
        }
      wait_for_holds(standby, 1);

      standbys_type::auto_type owned;
      {
        ACE_Write_Guard<lock_type> guard(_lock);
        Standby_Def_var def = standby->def();
        int const err = def && !def->remove() ? errno : 0;
        bool kept = false;
        if (err != 0 && err != ENOENT)
          {
            std::string text = "cannot delete its definition file in " +
                               std::string(Path_Conf(Standby_Def::DEFS_DIR, false, nullptr, 0750).str()) + ": " +
                               std::strerror(err);
            kept = failed(text, text + " (the standby is loaded again at the next start)");
          }
        if (!kept && !standby->discard_record(reason))
          kept = failed(reason, reason);
        if (kept)
          {
            guard.release();
            end_removal(standby);
            return false;
          }
        if (def)
          release(*def);
        Standby_Scheduler::instance()->cancel(standby);
        queue_deleted(new (std::nothrow) Job_Deleted_Event(standby->job_def()));
        standbys_type::iterator it = _standbys.find(id);
        if (it != _standbys.end() && it->second == standby)
          owned = _standbys.release(it);
      }
      // close() joins the action thread and withdraws the standby's timers
      // and queued notifications; only then may it be deleted.
      if (owned)
        owned->close();
      owned.reset();
      let_go(standby, true);
      // Once the standby is gone no outcome can be appended any more.
      Standby_History(id).remove();
      if (!left.empty())
        ACE_ERROR((LM_WARNING, ACE_TEXT("Standby %C removed by force; left behind: %C\n"), id.c_str(), left.c_str()));
      else
        ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C is removed\n"), id.c_str()));
      why = left;
      return true;
    }
  catch (...)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, removing standby %C failed\n"), id.c_str()));
      why = "internal error (out of memory?)";
      let_go(standby, true);
      return false;
    }
}

void Standby_Manager::end_removal(Standby* standby)
{
  // Under the manager's lock, so that a shut_down either finds the standby
  // no longer being removed (and stops it with the others) or has begun,
  // and the standby stays stopped.
  ACE_Read_Guard<lock_type> guard(_lock);
  if (guard.locked() && !_closing)
    standby->resume_actions();
  std::lock_guard<std::mutex> hold(_hold_lock);
  std::map<const Standby*, Holds>::iterator it = _holds.find(standby);
  if (it == _holds.end())
    return;
  if (it->second.calls > 0)
    --it->second.calls;
  it->second.removing = false;
  if (it->second.calls == 0)
    _holds.erase(it);
  _hold_released.notify_all();
}

bool Standby_Manager::cancel_all_standbys(bool wait)
{
  if (wait)
    {
      shut_down();
      // Calls under way return at once now (nothing new starts); removals
      // under way close and delete their standbys themselves.
      wait_for_holds(nullptr, 0);
      ACE_Write_Guard<lock_type> guard(_lock);
      if (!guard.locked())
        return false;
      std::vector<Standby*> all;
      try
        {
          all.reserve(_standbys.size());
          for (standbys_type::iterator it = _standbys.begin(); it != _standbys.end(); ++it)
            all.push_back(it->second);
          Standby::close_all(all.data(), all.size());
        }
      catch (const std::exception&)
        {
          for (standbys_type::iterator it = _standbys.begin(); it != _standbys.end(); ++it)
            it->second->close();
        }
      return true;
    }

  std::vector<Standby*> held;
  try
    {
      if (!hold_all(held))
        return false;
    }
  catch (const std::exception&)
    {
      for (Standby* s : held)
        let_go(s, false);
      return false;
    }
  for (Standby* s : held)
    {
      Hold hold{*this, s};
      s->cancel();
    }
  return true;
}

unsigned long Standby_Manager::calls_under_way(const std::string& id)
{
  ACE_Read_Guard<lock_type> guard(_lock);
  standbys_type::iterator it = _standbys.find(id);
  if (it == _standbys.end())
    return 0;
  std::lock_guard<std::mutex> hold(_hold_lock);
  std::map<const Standby*, Holds>::const_iterator h = _holds.find(it->second);
  return h == _holds.end() ? 0 : h->second.calls;
}

void Standby_Manager::shut_down()
{
  std::vector<Standby*> all;
  {
    ACE_Write_Guard<lock_type> guard(_lock);
    if (!guard.locked() || _closing)
      return;
    _closing = true;
    // From here on only a removal under way deletes a standby, the one it
    // marked; the others stay until the destructor.
    try
      {
        all.reserve(_standbys.size());
        for (standbys_type::iterator it = _standbys.begin(); it != _standbys.end(); ++it)
          if (!being_removed(it->second))
            all.push_back(it->second);
      }
    catch (const std::exception&)
      {
        ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, out of memory stopping the standbys\n")));
      }
  }
  // All of them first: a call that is waiting for a running action must
  // find nothing to start once it gets the standby, whichever order the
  // cancels below take.
  for (Standby* s : all)
    s->stop_actions();
  for (Standby* s : all)
    s->cancel();
}
