/*
 * Names the standby actions and fills a job definition from a standby definition. The filling
 * writes straight into the caller's object, and both ways of running out of memory, a null from
 * new and a bad_alloc, end in errno ENOMEM and false.
 */
#include "standby/standby_utils.h"

#include "contracts/host_id.h"
#include "contracts/job.h"
#include "standby/standby_def.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <new>

// The number is the length of the name without its closing null, 13 for "Open readonly", and must
// change with the name. The null row stays last.
const kort::Key2_Value_T<Standby::Action_Type> type_table[] = {
  {"Create", 6, Standby::TYPE_CREATE},
  {"Sync", 4, Standby::TYPE_SYNC},
  {"Switch", 6, Standby::TYPE_SWITCH},
  {"Activate", 8, Standby::TYPE_ACTIVATE},
  {"Open readonly", 13, Standby::TYPE_OPEN_READONLY},
  {"Remove", 6, Standby::TYPE_REMOVE},
  {"Enable", 6, Standby::TYPE_ENABLE},
  {"Disable", 7, Standby::TYPE_DISABLE},
  {nullptr, 0, Standby::TYPE_NONE},
};

bool init_job_def(const Standby_Def& def, Job_Definition& job_def)
{
  try
    {
      job_def.type(JOB_DEFINITION_STANDBY);
      job_def.id(def.id());
      job_def.uid(def.uid());
      // The job runs here, whatever host the definition's source names.
      job_def.host_id(Host_ID::instance()->c_str());

      Job_Source* source = new (std::nothrow) Job_Source;
      if (source == nullptr)
        {
          errno = ENOMEM;
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to init standby job def\n")), false);
        }
      // Until job_def is given the source, only this function holds it, so a throwing copy has to
      // delete it here.
      try
        {
          source->id(def.source().id);
        }
      catch (...)
        {
          delete source;
          throw;
        }
      job_def.source(source);
      job_def.agent(def.agent());
      job_def.name(def.name());
      return true;
    }
  catch (const std::bad_alloc&)
    {
      // Copying the strings ran out of memory: reported as the allocation is.
      errno = ENOMEM;
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to init standby job def\n")), false);
    }
}
