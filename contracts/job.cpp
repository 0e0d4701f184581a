/*
 * Turns job definitions and the events about them into one-line JSON. An event copies its
 * definition when built, so it stays valid after the caller's definition changes or goes. A
 * derived to_json gathers its own members into a small object and hands that as text to
 * Job_Event::to_json_i, which writes the common members and then merges the extra ones in. No lock
 * is taken here, so an event must be filled in, action and outcome included, before another thread
 * reads it.
 */
#include "contracts/job.h"

#include <nlohmann/json.hpp>

namespace {

// Indexed by the numeric Job_State, so the order must match the enum: position 22 holds SYNCING
// because JOB_STATE_SYNCING is 22. A new state needs its name at the same position.
const char* const state_names[] = {
    "NONE",      "IDLE",     "STARTING", "RUNNING",  "PAUSING",  "PAUSED",
    "COMPLETING", "COMPLETED", "CANCELING", "CANCELED", "ERROR",    "CREATED",
    "UPDATED",   "DELETING", "DELETED",  "COMPLETED_WITH_ERRORS", "DISPATCHING",
    "SKIPPED",   "EXPIRED",  "DISABLED", "ABORTING", "CREATING", "SYNCING",
    "SWITCHING", "ACTIVATING", "OPENING"};

// The source member is always present, as an object with an id or as null, so a reader can tell a
// definition without a source from one whose source id is empty.
nlohmann::json definition_json(const Job_Definition& d)
{
  nlohmann::json j = nlohmann::json::object();
  j["type"] = static_cast<int>(d.type());
  j["id"] = d.id();
  j["uid"] = d.uid();
  j["host_id"] = d.host_id();
  j["agent"] = d.agent();
  j["name"] = d.name();
  if (d.source() != nullptr)
    j["source"] = {{"id", d.source()->id()}};
  else
    j["source"] = nullptr;
  return j;
}

std::string dump(const nlohmann::json& j)
{
  // Text from outside (names, ids) may hold invalid UTF-8: never throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

const char* job_state_name(ACE_INT32 state)
{
  // The bound comes from the table's own size, so an added name widens the range by itself: with
  // 26 entries, 25 gives OPENING while 26 and -1 give UNKNOWN.
  if (state < 0 || state >= static_cast<ACE_INT32>(sizeof(state_names) / sizeof(state_names[0])))
    return "UNKNOWN";
  return state_names[state];
}

const std::string& Job_Source::id() const { return _id; }
void Job_Source::id(const std::string& v) { _id = v; }

Job_Definition::Job_Definition() : _type(JOB_DEFINITION_NONE) {}

// A unique_ptr member cannot be copied, so the source is cloned into an object this definition
// owns; a null source stays null.
Job_Definition::Job_Definition(const Job_Definition& o)
    : _type(o._type),
      _id(o._id),
      _uid(o._uid),
      _host_id(o._host_id),
      _agent(o._agent),
      _name(o._name),
      _source(o._source ? new Job_Source(*o._source) : nullptr)
{
}

Job_Definition& Job_Definition::operator=(const Job_Definition& o)
{
  if (this != &o) {
    // Copying may throw while allocating, so it is done before any member changes; the swaps after
    // it do not throw, and a failed assignment leaves the old value whole. The old strings and
    // source die with the copy.
    Job_Definition copy(o);
    _type = copy._type;
    _id.swap(copy._id);
    _uid.swap(copy._uid);
    _host_id.swap(copy._host_id);
    _agent.swap(copy._agent);
    _name.swap(copy._name);
    _source.swap(copy._source);
  }
  return *this;
}

Job_Definition::~Job_Definition() = default;

Job_Definition_Type Job_Definition::type() const { return _type; }
void Job_Definition::type(Job_Definition_Type t) { _type = t; }
const std::string& Job_Definition::id() const { return _id; }
void Job_Definition::id(const std::string& v) { _id = v; }
const std::string& Job_Definition::uid() const { return _uid; }
void Job_Definition::uid(const std::string& v) { _uid = v; }
const std::string& Job_Definition::host_id() const { return _host_id; }
void Job_Definition::host_id(const std::string& v) { _host_id = v; }
const std::string& Job_Definition::agent() const { return _agent; }
void Job_Definition::agent(const std::string& v) { _agent = v; }
const std::string& Job_Definition::name() const { return _name; }
void Job_Definition::name(const std::string& v) { _name = v; }
const Job_Source* Job_Definition::source() const { return _source.get(); }
void Job_Definition::source(Job_Source* s) { _source.reset(s); }

// data is kept as a bare pointer: the event neither frees it nor writes it to JSON, so whoever
// owns it must keep it alive while the event's readers use it.
Job_Event::Job_Event(const Job_Definition& def, Job_State state, time_t last_run, time_t next_run,
                     void* data)
    : _def(def), _state(state), _last_run(last_run), _next_run(next_run), _data(data)
{
}

Job_Event::~Job_Event() = default;

const char* Job_Event::kind() const { return "job"; }

std::string Job_Event::to_json() const { return to_json_i(nullptr); }

std::string Job_Event::to_json_i(const char* extra_members) const
{
  nlohmann::json j = nlohmann::json::object();
  // Virtual call, so the text names the derived event, such as standby, although this code sits in
  // the base class.
  j["kind"] = kind();
  j["definition"] = definition_json(_def);
  j["state"] = static_cast<int>(_state);
  j["state_name"] = job_state_name(_state);
  j["last_run"] = static_cast<long long>(_last_run);
  j["next_run"] = static_cast<long long>(_next_run);
  if (extra_members != nullptr) {
    // Parsed with exceptions off: malformed text yields a discarded value, which is no object, and
    // the event then goes out with its common members alone. An extra member that shares a common
    // name replaces it.
    nlohmann::json extra = nlohmann::json::parse(extra_members, nullptr, false);
    if (extra.is_object())
      for (auto it = extra.begin(); it != extra.end(); ++it)
        j[it.key()] = it.value();
  }
  return dump(j);
}

const Job_Definition& Job_Event::definition() const { return _def; }
Job_State Job_Event::state() const { return _state; }
time_t Job_Event::last_run() const { return _last_run; }
time_t Job_Event::next_run() const { return _next_run; }
void* Job_Event::data() const { return _data; }

// The start time doubles as last_run, and next_run is 0, so the JSON carries the same number under
// last_run and start_time.
Job_Starting_Event::Job_Starting_Event(const Job_Definition& def, time_t start_time, void* data)
    : Job_Event(def, JOB_STATE_STARTING, start_time, 0, data), _start_time(start_time)
{
}

const char* Job_Starting_Event::kind() const { return "starting"; }

std::string Job_Starting_Event::to_json() const
{
  nlohmann::json extra = {{"start_time", static_cast<long long>(_start_time)}};
  if (!_action.empty())
    extra["action"] = _action;
  // The temporary string lives until to_json_i returns, which is as long as the pointer is needed.
  return to_json_i(dump(extra).c_str());
}

time_t Job_Starting_Event::start_time() const { return _start_time; }
void Job_Starting_Event::action(const std::string& name) { _action = name; }
const std::string& Job_Starting_Event::action() const { return _action; }

Job_Progress_Event::Job_Progress_Event(const Job_Definition& def, Job_State state, int percent)
    : Job_Event(def, state, 0, 0), _percent(percent)
{
}

const char* Job_Progress_Event::kind() const { return "progress"; }

std::string Job_Progress_Event::to_json() const
{
  nlohmann::json extra = {{"percent", _percent}};
  // Only states tied to one action add a member: state 22 gives percent plus action sync, while
  // RUNNING gives percent alone.
  switch (state())
    {
    case JOB_STATE_CREATING: extra["action"] = "create"; break;
    case JOB_STATE_SYNCING: extra["action"] = "sync"; break;
    case JOB_STATE_SWITCHING: extra["action"] = "switch"; break;
    case JOB_STATE_ACTIVATING: extra["action"] = "activate"; break;
    case JOB_STATE_OPENING: extra["action"] = "open_readonly"; break;
    default: break;
    }
  return to_json_i(dump(extra).c_str());
}

int Job_Progress_Event::percent() const { return _percent; }

Job_Deleted_Event::Job_Deleted_Event(const Job_Definition& def)
    : Job_Event(def, JOB_STATE_DELETED, 0, 0), _definition_id(def.id())
{
}

namespace {
Job_Definition definition_with_id(const std::string& id)
{
  Job_Definition d;
  d.id(id);
  return d;
}
}  // namespace

// For a caller that has only the id: the definition holds that id with empty strings elsewhere,
// type 0 and no source, so definition().id() and definition_id() agree whichever constructor was
// used.
Job_Deleted_Event::Job_Deleted_Event(const std::string& def_id)
    : Job_Event(definition_with_id(def_id), JOB_STATE_DELETED, 0, 0), _definition_id(def_id)
{
}

const char* Job_Deleted_Event::kind() const { return "deleted"; }

std::string Job_Deleted_Event::to_json() const
{
  return to_json_i(dump({{"definition_id", _definition_id}, {"action", "remove"}}).c_str());
}

const std::string& Job_Deleted_Event::definition_id() const { return _definition_id; }

Standby_Event::Standby_Event(const Job_Definition& def, Job_State state, time_t last_run,
                             time_t next_run, const std::string& source_id,
                             const std::string& target_id, const std::string& source_role,
                             const std::string& target_role, const std::string& primary_status,
                             const std::string& standby_status, bool flag)
    : Job_Event(def, state, last_run, next_run),
      _source_id(source_id),
      _target_id(target_id),
      _source_role(source_role),
      _target_role(target_role),
      _primary_status(primary_status),
      _standby_status(standby_status),
      _flag(flag)
{
}

const char* Standby_Event::kind() const { return "standby"; }

std::string Standby_Event::to_json() const
{
  nlohmann::json extra = {{"source_id", _source_id},           {"target_id", _target_id},
                          {"source_role", _source_role},       {"target_role", _target_role},
                          {"primary_status", _primary_status}, {"standby_status", _standby_status},
                          {"flag", _flag}};
  // The result is written only beside an action, so an event whose outcome was never set shows
  // neither; the reason depends on its own text alone.
  if (!_action.empty())
    {
      extra["action"] = _action;
      extra["result"] = _result;
    }
  if (!_reason.empty())
    extra["reason"] = _reason;
  if (_history_seq != 0)
    extra["history_seq"] = _history_seq;
  return to_json_i(dump(extra).c_str());
}

void Standby_Event::outcome(const std::string& action, const std::string& result, const std::string& reason)
{
  _action = action;
  _result = result;
  _reason = reason;
}

void Standby_Event::history_seq(unsigned long long seq) { _history_seq = seq; }
unsigned long long Standby_Event::history_seq() const { return _history_seq; }

const std::string& Standby_Event::action() const { return _action; }
const std::string& Standby_Event::result() const { return _result; }
const std::string& Standby_Event::reason() const { return _reason; }

const std::string& Standby_Event::source_id() const { return _source_id; }
const std::string& Standby_Event::target_id() const { return _target_id; }
const std::string& Standby_Event::source_role() const { return _source_role; }
const std::string& Standby_Event::target_role() const { return _target_role; }
const std::string& Standby_Event::primary_status() const { return _primary_status; }
const std::string& Standby_Event::standby_status() const { return _standby_status; }
bool Standby_Event::flag() const { return _flag; }
