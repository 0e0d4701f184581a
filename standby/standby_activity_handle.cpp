#include "standby/standby_activity_handle.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace {

// The open records by address. Its lock is a leaf but for the record's own
// write lock, taken inside it: a store holds the shared side while it
// writes, so a record is never closed under a write into its file.
struct Open_Records {
  std::shared_mutex lock;
  std::map<std::uintptr_t, Standby_Activity_Handle::File*> by_address;
};

Open_Records& open_records()
{
  static Open_Records* const records = new Open_Records;   // outlives every static handle
  return *records;
}

void enlist(Standby_Activity_Handle::File& file)
{
  Open_Records& r = open_records();
  std::unique_lock<std::shared_mutex> guard(r.lock);
  r.by_address[reinterpret_cast<std::uintptr_t>(file.get())] = &file;
}

void delist(Standby_Activity_Handle::File& file)
{
  Open_Records& r = open_records();
  std::unique_lock<std::shared_mutex> guard(r.lock);
  r.by_address.erase(reinterpret_cast<std::uintptr_t>(file.get()));
}

}  // namespace

void record_written(const void* field, size_t size)
{
  Open_Records& r = open_records();
  std::uintptr_t const at = reinterpret_cast<std::uintptr_t>(field);
  std::shared_lock<std::shared_mutex> guard(r.lock);
  auto it = r.by_address.upper_bound(at);
  if (it == r.by_address.begin())
    return;
  --it;
  if (at + size > it->first + sizeof(Standby_Activity))
    return;   // not in a record: a copy, a test's own
  it->second->written(field, size);
}

Standby_Activity_Handle::~Standby_Activity_Handle()
{
  close();
}

int Standby_Activity_Handle::open(const char* id, bool create, mode_t mode, Found& found)
{
  close();
  if (_file.open(id, create, mode, found) != 0)
    return -1;
  enlist(_file);
  return 0;
}

int Standby_Activity_Handle::open(const char* id, bool create, mode_t mode)
{
  Found found;
  return open(id, create, mode, found);
}

int Standby_Activity_Handle::store(bool durable)
{
  return _file.store(durable);
}

int Standby_Activity_Handle::sync()
{
  return _file.sync();
}

int Standby_Activity_Handle::close()
{
  if (!_file)
    return 0;
  delist(_file);
  return _file.release();
}
