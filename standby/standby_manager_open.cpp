// The start-up: every definition file read, in name order, by a thread of
// its own ahead of its registration.

#include "standby/standby_manager.h"

#include "contracts/path_conf.h"
#include "kort/directory_iterator.h"
#include "runtime/owned_files.h"
#include "standby/standby_def_reader.h"
#include "standby/standby_history.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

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
  // A definition is the daemon's own file: never one a link points to.
  std::string why;
  const int fd = open_owned_file_at(dir_fd, name, O_RDONLY, 0, &why);
  if (fd < 0)
    {
      if (!why.empty())
        ACE_ERROR((LM_ERROR, ACE_TEXT("Refused standby definition %C: %C\n"), name, why.c_str()));
      return -1;
    }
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

}  // namespace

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
