/*
 * Keeps the outcomes of a standby in a file of JSON lines: a header with the next number, then
 * numbered entries, oldest first. append() adds a line until the file would pass twice the
 * capacity; compact_i() then rewrites the newest entries through a temporary and a rename.
 * scan_i() cuts off a half-written last line and learns _next_seq and _in_file, which _lock
 * guards; load() runs it, and so do append() and next_seq() while the count is unknown. read()
 * parses the file afresh and changes neither. remove_temporaries() belongs before load_swept(),
 * which leaves temporaries alone.
 */
#include "standby/standby_history.h"

#include "contracts/path_conf.h"
#include "kort/directory_iterator.h"
#include "runtime/owned_files.h"
#include "standby/standby_def.h"

#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const mode_t DIR_MODE = 0750;
const mode_t FILE_MODE = 0640;
const char FORMAT[] = "standby-history";
const int VERSION = 1;

// write() may take only part of the text, so the rest is offered again from where it stopped. On
// false, part of the text may already be in the file, and the callers have to undo that.
bool write_all(int fd, const std::string& text)
{
  size_t done = 0;
  while (done < text.size())
    {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
  return true;
}

// The rename is durable only once the directory entry is on disk.
bool sync_directory(const std::string& dir)
{
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  // EINVAL is how a file system says that it cannot sync a directory; that counts as success,
  // since no retry would help.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// The temporary sits in the same directory as the file, which keeps the rename within one file
// system and therefore atomic. For a path ending in "history/x" the prefix goes in front of "x".
std::string temporary_of(const std::string& path)
{
  const size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + Standby_Def::TEMPORARY_PREFIX + path.substr(slash + 1);
}

// Zero stands for no number: entries without an unsigned seq get it, and the readers of the file
// skip them. Real numbers therefore start at 1.
ACE_UINT64 seq_of(const nlohmann::json& entry)
{
  auto it = entry.find("seq");
  return it != entry.end() && it->is_number_unsigned() ? it->get<ACE_UINT64>() : 0;
}

}  // namespace

const size_t Standby_History::DEFAULT_CAPACITY;
const char* const Standby_History::DIR = "/var/opt/marvane/orvest/$COMPONENT/history";

// A capacity of 0 becomes 1, so that the newest outcome is always kept. UNKNOWN marks a file that
// has not been scanned yet.
Standby_History::Standby_History(const std::string& id, size_t capacity)
  : _id(id), _capacity(capacity > 0 ? capacity : 1), _next_seq(0), _in_file(UNKNOWN)
{
}

std::string Standby_History::path_i(bool create) const
{
  // An id that cannot name a file gives an empty path with errno EINVAL; the callers test for
  // empty and pass errno on.
  if (!Standby_Def::is_storable_id(_id))
    {
      errno = EINVAL;
      return std::string();
    }
  Path_Conf path(DIR, create, _id.c_str(), DIR_MODE);
  if (!path.ok())
    return std::string();
  return path.str();
}

// A missing file is an empty history and returns true with no text. False means that the content
// is unknown, and the callers then leave the file as it is.
bool Standby_History::read_text_i(const std::string& path, std::string& text) const
{
  text.clear();
  // The file is the daemon's own: never one a link in its place points to.
  std::string why;
  const int fd = open_owned_file(path.c_str(), O_RDONLY, 0, &why);
  bool read_ok = fd >= 0;
  if (!read_ok && errno == ENOENT)
    return true;
  if (!why.empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read standby history %C: %C\n"), path.c_str(), why.c_str()));
      // A refusal comes with its own text, so errno is set to a fixed value for callers that look
      // only at errno.
      errno = EPERM;
      return false;
    }
  while (read_ok)
    {
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        read_ok = false;
      else if (n == 0)
        break;
      else
        text.append(buf, static_cast<size_t>(n));
    }
  // Kept before close() and the logging can change it. If the open itself failed, the loop did not
  // run and this is the open's error.
  int const err = errno;
  if (fd >= 0)
    ::close(fd);
  if (!read_ok)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read standby history %C, errno=%d, %m\n"), path.c_str(), err));
      errno = err;
      return false;
    }
  return true;
}

bool Standby_History::read_file_i(nlohmann::json& entries, ACE_UINT64& next_seq) const
{
  entries = nlohmann::json::array();
  // Starts at 1 and is raised by the header and by each entry. With next_seq 5 in the header and
  // entries 7 and 8, the result is 9.
  next_seq = 1;
  const std::string path = path_i(false);
  if (path.empty())
    return false;
  std::string text;
  if (!read_text_i(path, text))
    return false;
  std::istringstream in(text);
  std::string line;
  size_t skipped = 0;
  bool first = true;
  while (std::getline(in, line))
    {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      // The header is accepted on the first line only. A file without one is still read, numbered
      // by its entries alone.
      if (first && j.is_object() && j.value("format", std::string()) == FORMAT)
        {
          auto n = j.find("next_seq");
          if (n != j.end() && n->is_number_unsigned())
            next_seq = std::max<ACE_UINT64>(next_seq, n->get<ACE_UINT64>());
        }
      else if (j.is_object() && seq_of(j) != 0)
        {
          next_seq = std::max(next_seq, seq_of(j) + 1);
          entries.push_back(std::move(j));
        }
      else
        ++skipped;
      first = false;
    }
  if (skipped != 0)
    ACE_ERROR((LM_WARNING, ACE_TEXT("Standby history %C: %d unreadable lines skipped\n"), path.c_str(),
               static_cast<int>(skipped)));
  return true;
}

// The order makes the replacement survive a crash: the temporary is written and synced, then
// renamed over the file, then the directory is synced. A rename before the sync could leave the
// file's name on incomplete content.
bool Standby_History::write_file_i(const nlohmann::json& entries, ACE_UINT64 next_seq) const
{
  const std::string path = path_i(true);
  if (path.empty())
    return false;
  std::string text = nlohmann::json{{"format", FORMAT}, {"version", VERSION}, {"next_seq", next_seq}}.dump();
  text += '\n';
  for (const nlohmann::json& e : entries)
    {
      text += e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      text += '\n';
    }
  const std::string tmp = temporary_of(path);
  const int fd = open_owned_file(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, FILE_MODE);
  if (fd < 0)
    return false;
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  // A close() error counts as a failed write, but it does not replace an earlier error.
  if (::close(fd) != 0 && ok)
    {
      ok = false;
      err = errno;
    }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0)
    {
      ok = false;
      err = errno;
    }
  if (!ok)
    {
      ::unlink(tmp.c_str());
      errno = err;
      return false;
    }
  return sync_directory(path.substr(0, path.rfind('/')));
}

// Runs with _lock held. visit gets the entries newest first until it returns false or has seen
// _capacity of them; a null visit only learns the next number and the line count.
bool Standby_History::scan_i(const std::function<bool(const nlohmann::json&)>& visit, bool swept)
{
  const std::string path = path_i(false);
  if (path.empty())
    return false;
  // A crash between writing and renaming leaves the temporary; the file
  // itself still holds the list before it.
  if (!swept)
    ::unlink(temporary_of(path).c_str());
  std::string text;
  if (!read_text_i(path, text))
    return false;
  // A crash during an append leaves its line without the newline that ends
  // it; the next append would run on from it.
  if (!text.empty() && text.back() != '\n')
    {
      // For "H\nA\nB" the last newline is at 3, so 4 bytes are kept and "B" goes. With no newline
      // at all, nothing is kept and the file becomes empty.
      const size_t last = text.rfind('\n');
      const size_t keep = last == std::string::npos ? 0 : last + 1;
      if (::truncate(path.c_str(), static_cast<off_t>(keep)) != 0)
        {
          int const err = errno;
          ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to cut the half-written last line of standby history %C, errno=%d, %m\n"),
                     path.c_str(), err));
          errno = err;
          return false;
        }
      ACE_ERROR((LM_WARNING, ACE_TEXT("Standby history %C: half-written last line removed\n"), path.c_str()));
      text.resize(keep);
    }

  ACE_UINT64 next = 1;
  // Each line now ends in a newline, so this counts lines, and the header is taken off below.
  // Unreadable lines stay in the count, as they take up room until a compaction.
  size_t entries = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  size_t body = 0;   // where the entries begin
  if (entries > 0)
    {
      const size_t eol = text.find('\n');
      nlohmann::json head = nlohmann::json::parse(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(eol),
                                                  nullptr, false);
      if (head.is_object() && head.value("format", std::string()) == FORMAT)
        {
          auto n = head.find("next_seq");
          if (n != head.end() && n->is_number_unsigned())
            next = std::max<ACE_UINT64>(next, n->get<ACE_UINT64>());
          body = eol + 1;
          --entries;
        }
    }
  // Newest first; the newest whole entry numbers the next one.
  bool visiting = static_cast<bool>(visit);
  bool numbered = false;
  size_t visited = 0;
  size_t skipped = 0;
  size_t end = text.size();
  // Goes from the end of the text backwards. Without a visitor it stops at the first readable
  // entry, so a long file is not parsed in full just to number the next outcome.
  while (end > body && (visiting || !numbered))
    {
      // end is one past a line's newline, so the search for the newline before it starts at end -
      // 2. For "H\nA\nB\n" with body 2, end 6 finds 3 and parses "B"; end 4 finds 1, which lies
      // before body, so start is 2 and "A" is parsed. The test of end keeps the subtraction from
      // wrapping.
      const size_t prev = end >= 2 ? text.rfind('\n', end - 2) : std::string::npos;
      const size_t start = prev == std::string::npos || prev < body ? body : prev + 1;
      nlohmann::json j = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                               text.begin() + static_cast<std::ptrdiff_t>(end - 1), nullptr, false);
      if (j.is_object() && seq_of(j) != 0)
        {
          if (!numbered)
            next = std::max(next, seq_of(j) + 1);
          numbered = true;
          // The file can hold more entries than the history counts, so the visits stop at the
          // capacity.
          if (visiting && (!visit(j) || ++visited >= _capacity))
            visiting = false;
        }
      else
        ++skipped;
      end = start;
    }
  if (skipped != 0)
    ACE_ERROR((LM_WARNING, ACE_TEXT("Standby history %C: %d unreadable lines skipped\n"), path.c_str(),
               static_cast<int>(skipped)));
  // A repeated scan cannot lower the number already reached in memory.
  _next_seq = std::max(_next_seq, next);
  _in_file = entries;
  return true;
}

// visit is called under _lock, which is not recursive, so it must not call this history's own
// locking methods. An exception, also one from visit, becomes false with errno ENOMEM.
bool Standby_History::load(const std::function<bool(const nlohmann::json&)>& visit)
{
  try
    {
      std::lock_guard<std::mutex> guard(_lock);
      return scan_i(visit);
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load standby history of %C: %C\n"), _id.c_str(), e.what()));
      errno = ENOMEM;
      return false;
    }
}

bool Standby_History::load_swept(const std::function<bool(const nlohmann::json&)>& visit)
{
  try
    {
      std::lock_guard<std::mutex> guard(_lock);
      // Skips the removal of this standby's temporary, which one earlier call of
      // remove_temporaries() does for the whole directory.
      return scan_i(visit, true);
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load standby history of %C: %C\n"), _id.c_str(), e.what()));
      errno = ENOMEM;
      return false;
    }
}

// The file replaced by its newest entries and entry.
bool Standby_History::compact_i(nlohmann::json entry)
{
  nlohmann::json entries;
  ACE_UINT64 next = 1;
  // A file that cannot be read is not replaced: its entries would be lost.
  if (!read_file_i(entries, next))
    return false;
  // The highest of the three wins: with 8 from the file, 10 in memory and no number in the entry,
  // the entry gets 10 and the header says 11.
  next = std::max(std::max(next, _next_seq), seq_of(entry));
  entry["seq"] = next;
  entries.push_back(std::move(entry));
  // The oldest are at the front. With a capacity of 100 and 200 entries in the file, the new one
  // makes 201 and the first 101 are dropped.
  if (entries.size() > _capacity)
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - _capacity));
  if (!write_file_i(entries, next + 1))
    {
      int const err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to save standby history of %C, errno=%d, %m\n"), _id.c_str(), err));
      errno = err;
      return false;
    }
  _next_seq = next + 1;
  _in_file = entries.size();
  return true;
}

// Takes no history's lock. Run during a compaction, it could remove the temporary before its
// rename, which would then fail, so it belongs before the histories are in use.
void Standby_History::remove_temporaries()
{
  try
    {
      const std::string dir = Path_Conf(DIR, false, nullptr, DIR_MODE).str();
      kort::Directory_Iterator it;
      if (it.open(dir.c_str()) != 0)
        return;
      while (it.next() == 1)
        if (it.type() == S_IFREG && Standby_Def::is_temporary_file_name(it.name()) &&
            ::unlinkat(it.fd(), it.name(), 0) != 0 && errno != ENOENT)
          {
            int const err = errno;
            ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to remove %C/%C: errno=%d, %m\n"), dir.c_str(), it.name(), err));
          }
    }
  catch (const std::exception&)
    {
      // Left for the compactions, which overwrite their temporaries.
    }
}

bool Standby_History::append(const nlohmann::json& outcome)
{
  try
    {
      std::lock_guard<std::mutex> guard(_lock);
      if (!outcome.is_object())
        {
          errno = EINVAL;
          return false;
        }
      // A file that cannot be read is not added to: what it holds is unknown.
      if (_in_file == UNKNOWN && !scan_i(nullptr))
        return false;
      nlohmann::json entry = outcome;
      // Letting the file grow to twice the capacity keeps rewrites rare: with a capacity of 100, a
      // compaction leaves 100 entries, the next 100 appends each add a line, and the one after
      // them compacts again.
      if (_in_file + 1 > 2 * _capacity)
        return compact_i(std::move(entry));

      // The standby numbers its outcomes itself (its callers learn the
      // number when the action starts); a number already used is not.
      const ACE_UINT64 seq = std::max<ACE_UINT64>(std::max<ACE_UINT64>(_next_seq, 1), seq_of(entry));
      entry["seq"] = seq;
      const std::string path = path_i(true);
      if (path.empty())
        return false;
      std::string why;
      const int fd = open_owned_file(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, FILE_MODE, &why);
      if (!why.empty())
        ACE_ERROR((LM_ERROR, ACE_TEXT("Refused standby history %C: %C\n"), path.c_str(), why.c_str()));
      struct stat st;
      // The size before the write is needed twice: zero means that the header must go in first,
      // and a failed write is cut back to it.
      bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
      int err = errno;
      bool fresh = false;
      if (ok)
        {
          std::string text;
          fresh = st.st_size == 0;
          if (fresh)
            {
              text = nlohmann::json{{"format", FORMAT}, {"version", VERSION}, {"next_seq", seq}}.dump();
              text += '\n';
            }
          text += entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
          text += '\n';
          ok = write_all(fd, text);
          err = errno;
          // A line written in part (a full disk) is taken back whole.
          if (!ok && ::ftruncate(fd, st.st_size) != 0)
            _in_file = UNKNOWN;
        }
      if (fd >= 0 && ::close(fd) != 0 && ok)
        {
          ok = false;
          err = errno;
        }
      if (!ok)
        {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to save standby history of %C, errno=%d, %m\n"), _id.c_str(), err));
          errno = err;
          return false;
        }
      // Advanced only after the line is written, so a failed append does not use up its number.
      _next_seq = seq + 1;
      // A file found empty holds just this entry, whatever was counted for it before.
      _in_file = fresh ? 1 : _in_file + 1;
      return true;
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to save standby history of %C: %C\n"), _id.c_str(), e.what()));
      errno = ENOMEM;
      return false;
    }
}

// Does not reserve the number: two calls with no append between them return the same one. A failed
// scan is not reported, and the answer is then at least 1.
ACE_UINT64 Standby_History::next_seq()
{
  std::lock_guard<std::mutex> guard(_lock);
  try
    {
      if (_in_file == UNKNOWN)
        scan_i(nullptr);
    }
  catch (const std::exception&)
    {
      // No memory to read the file: what is known so far.
    }
  return std::max<ACE_UINT64>(_next_seq, 1);
}

// before set to 0 starts at the newest entry; otherwise only lower numbers are returned, for
// paging backwards. With entries 1 to 5 within the capacity, limit 2 and before 4 give 3 and 2.
bool Standby_History::read(size_t limit, ACE_UINT64 before, nlohmann::json& out) const
{
  try
    {
      std::lock_guard<std::mutex> guard(_lock);
      nlohmann::json entries;
      ACE_UINT64 next = 1;
      if (!read_file_i(entries, next))
        return false;
      out = nlohmann::json::array();
      // The file may hold up to twice the bound between compactions; only
      // the newest capacity() entries are the history.
      size_t seen = 0;
      // seen also counts the entries that before passes over, so paging ends at the same oldest
      // entry whatever the page.
      for (auto it = entries.rbegin(); it != entries.rend() && out.size() < limit && seen++ < _capacity; ++it)
        if (before == 0 || seq_of(*it) < before)
          out.push_back(std::move(*it));
      return true;
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read standby history of %C: %C\n"), _id.c_str(), e.what()));
      errno = ENOMEM;
      return false;
    }
}

bool Standby_History::remove()
{
  std::lock_guard<std::mutex> guard(_lock);
  const std::string path = path_i(false);
  if (path.empty())
    return false;
  ::unlink(temporary_of(path).c_str());
  _next_seq = 0;
  // Zero and not UNKNOWN: with the file gone there is nothing to scan, and the next append starts
  // again at number 1 with a fresh header.
  _in_file = 0;
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    {
      int const err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove %C: errno=%d, %m\n"), path.c_str(), err));
      errno = err;
      return false;
    }
  // Best effort: the entry is gone; only its durability is in doubt.
  sync_directory(path.substr(0, path.rfind('/')));
  return true;
}
