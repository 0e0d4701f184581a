#ifndef CONTRACTS_JOB_H
#define CONTRACTS_JOB_H

#include "contracts/contracts_export.h"

#include <ace/Basic_Types.h>

#include <ctime>
#include <memory>
#include <string>

// The host's job library: what a job is and the events that report on it.

enum Job_State : ACE_INT32 {
  // The numbers index the name table behind job_state_name() and are written to the JSON as
  // "state". Append new states at the end and extend the table with them.
  JOB_STATE_NONE = 0,
  JOB_STATE_IDLE = 1,
  JOB_STATE_STARTING = 2,
  JOB_STATE_RUNNING = 3,
  JOB_STATE_PAUSING = 4,
  JOB_STATE_PAUSED = 5,
  JOB_STATE_COMPLETING = 6,
  JOB_STATE_COMPLETED = 7,
  JOB_STATE_CANCELING = 8,
  JOB_STATE_CANCELED = 9,
  JOB_STATE_ERROR = 10,
  JOB_STATE_CREATED = 11,
  JOB_STATE_UPDATED = 12,
  JOB_STATE_DELETING = 13,
  JOB_STATE_DELETED = 14,
  JOB_STATE_COMPLETED_WITH_ERRORS = 15,
  JOB_STATE_DISPATCHING = 16,
  JOB_STATE_SKIPPED = 17,
  JOB_STATE_EXPIRED = 18,
  JOB_STATE_DISABLED = 19,
  JOB_STATE_ABORTING = 20,
  JOB_STATE_CREATING = 21,
  JOB_STATE_SYNCING = 22,
  JOB_STATE_SWITCHING = 23,
  JOB_STATE_ACTIVATING = 24,
  JOB_STATE_OPENING = 25
};

// Name of a state without its prefix ("SYNCING"); "UNKNOWN" for other values.
CONTRACTS_EXPORT const char* job_state_name(ACE_INT32 state);

// Written to the JSON as a number under "type", so changing a value changes the output.
enum Job_Definition_Type : ACE_INT32 { JOB_DEFINITION_NONE = 0, JOB_DEFINITION_STANDBY = 3 };

class CONTRACTS_EXPORT Job_Source {
public:
  const std::string& id() const;
  void id(const std::string&);

private:
  std::string _id;
};

// Copies are independent, source included. Declaring the copy operations suppresses the implicit
// moves, so std::move on a definition still makes a deep copy.
class CONTRACTS_EXPORT Job_Definition {
public:
  Job_Definition();
  Job_Definition(const Job_Definition&);             // deep-copies the source
  Job_Definition& operator=(const Job_Definition&);
  ~Job_Definition();

  Job_Definition_Type type() const;
  void type(Job_Definition_Type);
  // The string getters return references into the object; copy the text if it must outlive the
  // definition or a later set.
  const std::string& id() const;
  void id(const std::string&);
  const std::string& uid() const;
  void uid(const std::string&);
  const std::string& host_id() const;
  void host_id(const std::string&);
  const std::string& agent() const;
  void agent(const std::string&);
  const std::string& name() const;
  void name(const std::string&);

  // Null when no source is set; the definition keeps ownership.
  const Job_Source* source() const;
  void source(Job_Source* s);                        // takes ownership, releases an earlier one

private:
  Job_Definition_Type _type;
  std::string _id;
  std::string _uid;
  std::string _host_id;
  std::string _agent;
  std::string _name;
  std::unique_ptr<Job_Source> _source;
};

// Not copyable, so an event is passed on by pointer. The virtual destructor matters because
// Job_Event_Manager deletes events through this base type.
class CONTRACTS_EXPORT Job_Event {
public:
  Job_Event(const Job_Definition&, Job_State, time_t last_run, time_t next_run, void* data = nullptr);
  virtual ~Job_Event();
  Job_Event(const Job_Event&) = delete;
  Job_Event& operator=(const Job_Event&) = delete;

  // to_json_i() calls this, so an override also changes the "kind" member of the JSON.
  virtual const char* kind() const;                  // "job", "starting", "progress", "deleted", "standby"
  virtual std::string to_json() const;               // one-line JSON for journals and tests

  const Job_Definition& definition() const;
  Job_State state() const;
  time_t last_run() const;
  time_t next_run() const;
  void* data() const;

protected:
  // Common members ("kind", "definition", "state", "last_run", "next_run")
  // plus the members the derived event adds; returns the one-line text.
  std::string to_json_i(const char* extra_members) const;

private:
  // Held by value, so the event does not depend on the caller's definition staying alive.
  Job_Definition _def;
  Job_State _state;
  time_t _last_run;
  time_t _next_run;
  void* _data;
};

class CONTRACTS_EXPORT Job_Starting_Event : public Job_Event {
public:
  Job_Starting_Event(const Job_Definition&, time_t start_time, void* data = nullptr);
  const char* kind() const override;
  std::string to_json() const override;
  time_t start_time() const;
  // The action that starts ("sync", "switch", ...), shown as "action"; may
  // throw std::bad_alloc.
  void action(const std::string& name);
  const std::string& action() const;

private:
  time_t _start_time;
  std::string _action;
};

// Shows as "action" the action its job state is working on ("create" for
// JOB_STATE_CREATING, ... "open_readonly" for JOB_STATE_OPENING).
class CONTRACTS_EXPORT Job_Progress_Event : public Job_Event {
public:
  Job_Progress_Event(const Job_Definition&, Job_State, int percent);
  const char* kind() const override;
  std::string to_json() const override;
  int percent() const;

private:
  int _percent;
};

// Shows "action": "remove".
class CONTRACTS_EXPORT Job_Deleted_Event : public Job_Event {
public:
  explicit Job_Deleted_Event(const Job_Definition&);
  // Explicit, so a plain string is not silently turned into a deletion event.
  explicit Job_Deleted_Event(const std::string& def_id);
  const char* kind() const override;
  std::string to_json() const override;
  const std::string& definition_id() const;

private:
  std::string _definition_id;
};

class CONTRACTS_EXPORT Standby_Event : public Job_Event {
public:
  // The six strings are stored unchecked. They share one type, so the compiler will not notice two
  // swapped arguments.
  Standby_Event(const Job_Definition&, Job_State, time_t last_run, time_t next_run,
                const std::string& source_id, const std::string& target_id,
                const std::string& source_role, const std::string& target_role,
                const std::string& primary_status, const std::string& standby_status, bool flag);
  const char* kind() const override;
  std::string to_json() const override;

  const std::string& source_id() const;
  const std::string& target_id() const;
  const std::string& source_role() const;
  const std::string& target_role() const;
  const std::string& primary_status() const;
  const std::string& standby_status() const;
  bool flag() const;

  // How the action it reports ended, carried beside the members above:
  // its name, "succeeded" | "failed" | "cancelled" | "skipped", and why.
  void outcome(const std::string& action, const std::string& result, const std::string& reason);
  // The outcome's number in the standby's history, sent as "history_seq"
  // (0: none): a caller that started the action was told it and waits for it.
  void history_seq(unsigned long long seq);
  unsigned long long history_seq() const;
  const std::string& action() const;
  const std::string& result() const;
  const std::string& reason() const;

private:
  std::string _source_id;
  std::string _target_id;
  std::string _source_role;
  std::string _target_role;
  std::string _primary_status;
  std::string _standby_status;
  bool _flag;
  std::string _action;
  std::string _result;
  std::string _reason;
  unsigned long long _history_seq = 0;
};

#endif
