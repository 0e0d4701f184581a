#include "standby/standby_manager_service.h"

#include "kort/json_conf_t.h"
#include "runtime/json_conf.h"
#include "standby/standby_creator.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_far_ops.h"
#include "standby/standby_manager.h"
#include "standby/standby_peer.h"
#include "standby/standby_scheduler.h"

#include <ace/Get_Opt.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_stdlib.h>
#include <ace/OS_NS_string.h>
#include <ace/Thread_Manager.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <new>
#include <string>

namespace {

// Loads the records of one creator file as the registry's loader does and
// keeps, beside the log line, why a record did not load: standby.version
// tells the operator.
class Creator_Records : public kort::JSON_Conf_T<Standby_Creator_Conf_Traits> {
public:
  explicit Creator_Records(const char* file) : _file(file != nullptr ? file : "") {}

  bool handle_record() override
  {
    std::string why;
    try
    {
      if (JSON_Conf_T::handle_record())
        return true;
      why = failure().empty() ? std::string("see the log") : failure();
    }
    catch (const std::exception& e)
    {
      why = e.what();
    }
    failed(uri(), why);
    return false;
  }

  // A failure of the record agent (empty: of the whole file).
  void failed(const std::string& agent, const std::string& why)
  {
    Standby_Creator_Map* map = Standby_Creator_Map::instance();
    if (map != nullptr)
      map->load_failed(Standby_Creator_Map::Load_Failure{agent, _file, why});
  }

private:
  const std::string _file;
};

}  // namespace

Standby_Manager_Service::Standby_Manager_Service() = default;

Standby_Manager_Service::~Standby_Manager_Service() = default;

int Standby_Manager_Service::init(int argc, ACE_TCHAR* argv[])
{
  parse_args(argc, argv);
  // ACE makes its thread manager on first use with an unlocked check; the
  // first actions of concurrent requests would race to make it.
  ACE_Thread_Manager::instance();
  // Request threads read the creator registry (standby.version, metrics):
  // it exists before any is served, also when no creator file is named.
  Standby_Creator_Map::instance();
  // The creators are registered now: the definitions on disk need them.
  Standby_Manager* manager = Standby_Manager::instance();
  if (manager != nullptr)
    manager->open();
  // Peer hosts are answered about the standbys once they are registered.
  Standby_Peer::offer();
  return 0;
}

int Standby_Manager_Service::fini()
{
  // No peer call reaches the manager once it starts closing.
  Standby_Peer::withdraw();
  Standby_Scheduler::close_instance();
  Standby_Creator_Map::close_instance();
  Standby_Manager::close_instance();
  // Only now is no standby left that runs plug-in code.
  Standby_Creator_Map::release_libraries();
  return 0;
}

int Standby_Manager_Service::suspend()
{
  // The host stops: the long-polls of peer hosts are answered now (the peer
  // listener waits for its running calls next), and the steps run for them
  // are stopped.
  Standby_Far_Ops::instance()->withdraw();
  Standby_Manager* manager = Standby_Manager::instance();
  if (manager != nullptr)
    manager->shut_down();
  return 0;
}

int Standby_Manager_Service::resume()
{
  ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby_Manager_Service cannot resume: suspending it stops it\n")), -1);
}

int Standby_Manager_Service::info(ACE_TCHAR** info_string, size_t length) const
{
  if (info_string == nullptr)
    return -1;
  std::string text;
  try
  {
    nlohmann::json doc = {{"agents", nlohmann::json::array()}, {"failed", nlohmann::json::array()}};
    Standby_Creator_Map* creators = Standby_Creator_Map::instance();
    if (creators != nullptr)
    {
      for (const std::string& agent : creators->agents())
        doc["agents"].push_back(agent);
      for (const Standby_Creator_Map::Load_Failure& f : creators->failures())
        doc["failed"].push_back({{"agent", f.agent}, {"file", f.file}, {"reason", f.reason}});
    }
    // The names come from configuration files: whatever bytes they hold.
    text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  catch (const std::exception&)
  {
    return -1;
  }
  if (*info_string == nullptr)
  {
    *info_string = ACE_OS::strdup(text.c_str());
    if (*info_string == nullptr)
      return -1;
  }
  else if (length > 0)
  {
    ACE_OS::strncpy(*info_string, text.c_str(), length);
    (*info_string)[length - 1] = '\0';
  }
  return static_cast<int>(text.size());
}

int Standby_Manager_Service::parse_args(int argc, ACE_TCHAR* argv[])
{
  // Skip nothing: the host passes the directive's words without a program
  // name in front. Quiet: unknown options (and -f without its file, both
  // '?') are reported below.
  ACE_Get_Opt opts(argc, argv, ACE_TEXT("f:"), 0, 0);
  for (int c; (c = opts()) != -1;)
  {
    switch (c)
    {
    case 'f':
      try
      {
        Creator_Records conf(opts.opt_arg());
        if (load_json_config(opts.opt_arg(), conf) < 0)
          conf.failed(std::string(), "cannot be read, or holds no array of creator records (see the log)");
      }
      catch (...)
      {
        ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, loading '%s' failed\n"),
                   opts.opt_arg()));
      }
      break;
    default:
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown Standby_Manager_Service option %c\n"), c));
      break;
    }
  }
  return 0;
}

ACE_Service_Object* _make_Standby_Manager_Service(ACE_Service_Object_Exterminator* gobbler)
{
  if (gobbler != nullptr)
    *gobbler = _gobble_Standby_Manager_Service;
  return new (std::nothrow) Standby_Manager_Service;
}

void _gobble_Standby_Manager_Service(void* p)
{
  Standby_Manager_Service* service = static_cast<Standby_Manager_Service*>(p);
  ACE_ASSERT(service != nullptr);
  delete service;
}
