// The creator plug-in of "standby.pgsql.stream" standbys.

#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_settings.h"
#include "plugins/pgsql/pgsql_standby.h"
#include "standby/standby_creator.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <new>

namespace {

class Pgsql_Standby_Creator : public Standby_Creator {
public:
  int init(int argc, char** argv) override
  {
    std::string why;
    Pgsql_Creator_Conf conf;
    if (!conf.parse(argc, argv, why))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("PostgreSQL standby creator: %C\n"), why.c_str()));
        errno = EINVAL;
        return -1;
      }
    if (conf.roots.empty())
      ACE_ERROR((LM_WARNING, ACE_TEXT("PostgreSQL standby creator: no data directory root (-r) allowed; "
                                      "every action will be refused\n")));
    _conf = conf;
    // Tools that a killed daemon left running (pg_basebackup's WAL
    // streamer writing into a target, holding a slot) end before any
    // standby acts again.
    std::string killed;
    if (Pgsql_Tool::reap_orphans(Pgsql_Clone_Record::tools_dir(), killed) > 0)
      ACE_ERROR((LM_WARNING, ACE_TEXT("PostgreSQL standby creator: ended tools left running by an earlier run: %C\n"),
                 killed.c_str()));
    return 0;
  }

  Standby* create(Standby_Def_var def) override
  {
    Pgsql_Standby* s = nullptr;
    try
      {
        s = new (std::nothrow) Pgsql_Standby(def, _conf);
      }
    catch (...)
      {
        s = nullptr;
      }
    if (s == nullptr)
      errno = ENOMEM;
    return s;
  }

private:
  Pgsql_Creator_Conf _conf;
};

void destroy_creator(void* creator)
{
  delete static_cast<Pgsql_Standby_Creator*>(creator);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) Standby_Creator* make_pgsql_standby_creator(
  Standby_Creator_Exterminator* gobbler)
{
  Standby_Creator* c = new (std::nothrow) Pgsql_Standby_Creator;
  if (c == nullptr)
    {
      errno = ENOMEM;
      return nullptr;
    }
  if (gobbler != nullptr)
    *gobbler = &destroy_creator;
  return c;
}
