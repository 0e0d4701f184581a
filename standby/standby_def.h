#ifndef STANDBY_STANDBY_DEF_H
#define STANDBY_STANDBY_DEF_H

#include "standby/standby_export.h"

#include <ace/Basic_Types.h>
#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>
#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

struct yajl_gen_t;
class YAJL_Printer;
class YAJL_Gen;
class Standby_Def;
class Standby_Def_Reader;
struct Standby_Status_Parts;

// Definitions are built by Standby_Def_Reader and shared from then on; the
// last holder frees the record.
using Standby_Def_var = std::shared_ptr<Standby_Def>;

// Everything the module is told about one standby. Fields are filled by
// Standby_Def_Reader before the record is shared; afterwards only `enabled`
// changes, under the owning standby's lock, and is read without it (status,
// listing, an update that keeps it): an atomic. The record has no lock.
//
// options() is a nlohmann::json object: include <nlohmann/json.hpp> where its
// content is used (kept out of this header, which most of the module includes).
// A definition read from text keeps its options as that text and builds the
// tree on the first call of options() or find_options(), from any thread;
// later calls cost nothing.
class STANDBY_EXPORT Standby_Def {
public:
  struct Resource {
    std::string id;
    std::string address;
    std::string host_id;
    std::string name;
    std::string instance_uuid;
    std::string data_dir;
  };

  struct Schedule {
    enum Type : ACE_INT32 { TYPE_HOURLY = 0, TYPE_CONTINUOUS = 1, TYPE_ON_DEMAND = 2 };
    Type type = TYPE_ON_DEMAND;
    ACE_UINT32 start = 0;     // seconds
    ACE_UINT32 end = 0;       // seconds
    ACE_UINT32 interval = 0;
  };

  // Directory of the definition files, one file per standby named by its id.
  static const char* const DEFS_DIR;    // "/var/opt/marvane/orvest/$COMPONENT/standby"

  Standby_Def();                        // defaults; no options (an empty object)
  ~Standby_Def();
  Standby_Def(const Standby_Def&) = delete;
  Standby_Def& operator=(const Standby_Def&) = delete;

  const std::string& id() const { return _id; }
  const std::string& agent() const { return _agent; }
  const std::string& uid() const { return _uid; }
  const std::string& username() const { return _username; }
  const std::string& name() const { return _name; }
  time_t creation_time() const { return _creation_time; }
  bool enabled() const { return _enabled.load(std::memory_order_relaxed); }
  void enabled(bool on) { _enabled.store(on, std::memory_order_relaxed); }
  const std::vector<std::string>& entries() const { return _entries; }
  std::vector<std::string>& entries() { return _entries; }
  const Resource& source() const { return _source; }
  const Resource& target() const { return _target; }
  const Schedule& schedule() const { return _schedule; }
  // The options object, built on first use (see above). Null only when it
  // could not be built (no memory: logged, errno ENOMEM); a later call tries again.
  const nlohmann::json* find_options() const;
  // As find_options(), but an empty object when the tree could not be built:
  // use find_options() where missing options must not pass for none.
  const nlohmann::json& options() const;
  ACE_INT64 job_revision() const { return _job_revision; }
  void job_revision(ACE_INT64 revision) { _job_revision = revision; }
  // The definition's parts of the status text (standby/standby_status_parts.h),
  // made on the first call, from any thread; null without memory.
  const Standby_Status_Parts* status_parts() const;

  // The JSON document, tab-indented. False only when no generator can be made.
  bool write(YAJL_Printer& printer) const;
  // The document into the file at path, replaced atomically: it is written to
  // a temporary file in the same directory (see is_temporary_file_name), synced
  // and renamed over path, so path holds either the old or the new document.
  // True when all of it succeeded; a failed write leaves no temporary file.
  bool write(const char* path) const;
  // What two hosts compare to know that they were given the same
  // definition: the SHA-256 (64 lower-case hex digits) of the document
  // write() gives, read back and dumped in canonical form (members by name,
  // no spaces), without what each host has of its own: "enabled" (switched
  // per host) and "creation_time" (the time a host read a text without it).
  // "" when the document cannot be made (logged).
  std::string digest() const;
  // write() into DEFS_DIR/<id>, creating the directory (0750); file mode 0640.
  // False, without touching the file system, when the id is not storable.
  bool save() const;
  // Unlinks DEFS_DIR/<id> and the file the definition was loaded from, when
  // that has another name; logs and returns false when unlinking an existing
  // file fails, with errno set (ENOENT when a missing file was all).
  bool remove() const;
  // The file this definition was read from at start-up ("" when submitted):
  // a file of any name is loaded, and its removal must take that file.
  const std::string& loaded_from() const { return _loaded_from; }
  void loaded_from(const std::string& path) { _loaded_from = path; }

  // Ids usable as file names: not empty, not "." or "..", no "/" or NUL, and
  // not of the temporary form below.
  static bool is_storable_id(const std::string& id);
  // Temporary files of write(const char*) are named ".tmp.<unique>"; a file
  // name starting with ".tmp." is never a definition (such ids are refused by
  // save()). A directory scan skips, and may delete, every name for which this
  // returns true: such a file is a write that never completed.
  static bool is_temporary_file_name(const char* name);
  static const char* const TEMPORARY_PREFIX;   // ".tmp."

private:
  friend class Standby_Def_Reader;

  void handle_schedule(const char* type, YAJL_Gen& gen) const;
  // The whole document through g; false when the generator failed anywhere,
  // so that a file is never replaced by an incomplete document.
  bool write_i(YAJL_Printer& printer, yajl_gen_t* g) const;

  std::string _id;
  std::string _agent;
  std::string _uid;
  std::string _username;
  std::string _name;
  time_t _creation_time;
  // Changed under the owning standby's lock, read by status readers that
  // never take it.
  std::atomic<bool> _enabled;
  std::vector<std::string> _entries;
  Resource _source;
  Resource _target;
  Schedule _schedule;
  // The options: a tree once built; before that the text of the document's
  // "options" objects, one after the other. Neither: no options. The text is
  // read and dropped, and the tree set, only under one build lock.
  mutable std::atomic<nlohmann::json*> _options_tree;
  mutable std::string _options_text;
  // Set once by the first status_parts() that made them (compare and swap).
  mutable std::atomic<Standby_Status_Parts*> _status_parts;
  ACE_INT64 _job_revision;
  std::string _loaded_from;
};

#endif
