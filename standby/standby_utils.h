#ifndef STANDBY_STANDBY_UTILS_H
#define STANDBY_STANDBY_UTILS_H

#include "kort/key_value.h"
#include "standby/standby.h"
#include "standby/standby_export.h"

class Job_Definition;
class Standby_Def;

// Describes the standby to the job service: type JOB_DEFINITION_STANDBY, id,
// uid, this host's id (whatever host the definition names), a job source
// holding the source resource's id, agent and name. Other fields keep their
// values. False (errno ENOMEM) when the job source cannot be allocated; the
// fields set before stay set.
STANDBY_EXPORT bool init_job_def(const Standby_Def& def, Job_Definition& job_def);

// Action names by Standby::Action_Type ("Create" .. "Disable"); no row for
// TYPE_NONE; ended by a row whose key is null.
STANDBY_EXPORT extern const kort::Key2_Value_T<Standby::Action_Type> type_table[];

#endif
