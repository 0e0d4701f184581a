// The creator plug-in of "standby.pgsql.stream" standbys.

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
