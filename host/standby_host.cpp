#include "host/standby_host.h"

#include "contracts/host_settings.h"
#include "contracts/http_options.h"
#include "contracts/json_rpc_dispatcher.h"
#include "contracts/json_rpc_routes.h"
#include "contracts/simple_reactor.h"
#include "host/access_token.h"
#include "host/http_front.h"
#include "host/job_journal.h"

#include <ace/Log_Msg.h>
#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

const char SERVICE[] = "Standby_Manager_Service";

// /etc/machine-id, the host id when none is given; empty when unreadable.
std::string machine_id()
{
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  size_t e = id.find_last_not_of(" \t\r\n");
  return e == std::string::npos ? std::string() : id.substr(0, e + 1);
}

bool service_loaded()
{
  return ACE_Service_Repository::instance()->find(ACE_TEXT(SERVICE)) == 0;
}

}  // namespace

std::string program_dir()
{
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

class Standby_Host::Parts {
public:
  Access_Token token;
  std::atomic<bool> ready{false};
  // Declared before what routes into it, so it outlives the routes.
  JSON_RPC_Dispatcher dispatcher;
  JSON_RPC_Routes routes;
  Job_Journal journal;
  std::unique_ptr<HTTP_Front> http;
  std::unique_ptr<HTTP_Front> https;
  bool reactor_started = false;
  bool module_loaded = false;
  bool stopped = false;
};

Standby_Host::Standby_Host(const Host_Options& opts) : _opts(opts), _parts(new Parts) {}

Standby_Host::~Standby_Host()
{
  stop();
}

bool Standby_Host::start(std::string& error)
{
  Parts& p = *_parts;
  if (!_opts.token_file.empty() && !p.token.load(_opts.token_file, error))
    return false;
  if (!p.journal.open(_opts.journal, error))
    return false;

  // Bound first, so that the module sees the real ports (a port 0 becomes
  // the one the kernel chose) when its standbys read HTTP_Options.
  p.http.reset(new HTTP_Front(p.dispatcher, p.token, p.ready));
  if (!p.http->bind(_opts.listen, "", "", error))
    return false;
  std::vector<HTTP_Listen_Address> listen;
  HTTP_Listen_Address plain{HTTP_Listen_Address::TYPE_HTTP, p.http->port(), _opts.listen.address};
  listen.push_back(plain);
  if (_opts.tls)
    {
      p.https.reset(new HTTP_Front(p.dispatcher, p.token, p.ready));
      Host_Endpoint at = _opts.listen_tls;
      if (!p.https->bind(at, _opts.tls_cert, _opts.tls_key, error))
        return false;
      HTTP_Listen_Address secure{HTTP_Listen_Address::TYPE_HTTPS, p.https->port(), at.address};
      listen.push_back(secure);
    }

  Host_Settings* settings = Host_Settings::instance();
  settings->root(_opts.root);
  if (!_opts.component.empty())
    settings->component(_opts.component);
  std::string host_id = _opts.host_id.empty() ? machine_id() : _opts.host_id;
  if (!host_id.empty())
    settings->host_id(host_id);
  settings->listen_addresses(listen);
  if (_opts.authorize_all)
    settings->authorize_all(true);
  if (!_opts.resources.empty() && settings->load_resource_states(_opts.resources.c_str()) < 0)
    {
      error = "cannot read resource states from " + _opts.resources;
      return false;
    }
  if (!_opts.alerts.empty())
    settings->alert_spool(_opts.alerts);

  if (Simple_Reactor::instance()->start() != 0)
    {
      error = "cannot start the reactor thread";
      return false;
    }
  p.reactor_started = true;
  p.journal.start();

  if (!load_module(error))
    return false;

  std::string routes = _opts.routes.empty() ? program_dir() + "/../etc/standby-routes.json" : _opts.routes;
  if (p.routes.open(routes.c_str(), p.dispatcher) != 0)
    {
      error = "cannot load the JSON-RPC routes of " + routes;
      return false;
    }

  p.ready = true;
  p.http->start();
  ACE_DEBUG((LM_INFO, ACE_TEXT("standby-host serving http://%C\n"),
             Host_Endpoint{_opts.listen.address, p.http->port()}.text().c_str()));
  if (p.https)
    {
      p.https->start();
      ACE_DEBUG((LM_INFO, ACE_TEXT("standby-host serving https://%C\n"),
                 Host_Endpoint{_opts.listen_tls.address, p.https->port()}.text().c_str()));
    }
  if (!write_port_file(error))
    return false;
  ACE_DEBUG((LM_INFO, ACE_TEXT("standby-host ready: host id %C, root %C, %u standby method(s)\n"),
             settings->host_id().c_str(), settings->root().c_str(),
             static_cast<unsigned>(p.routes.methods().size())));
  return true;
}

bool Standby_Host::load_module(std::string& error)
{
  std::string args;
  for (const std::string& file : _opts.creators)
    args += (args.empty() ? "-f " : " -f ") + file;
  const std::string lib = program_dir() + "/../lib/libstandby.so";
  const std::string directive = std::string("dynamic ") + SERVICE + " Service_Object * " + lib +
                                ":_make_Standby_Manager_Service() \"" + args + "\"";
  // A directive the configurator cannot use is only logged: whether the
  // service exists afterwards tells.
  ACE_Service_Config::process_directive(ACE_TEXT_CHAR_TO_TCHAR(directive.c_str()));
  if (!service_loaded())
    {
      error = "cannot load the standby module from " + lib;
      return false;
    }
  _parts->module_loaded = true;
  return true;
}

bool Standby_Host::write_port_file(std::string& error) const
{
  if (_opts.port_file.empty())
    return true;
  nlohmann::json doc = {{"http", _parts->http->port()},
                        {"https", _parts->https ? nlohmann::json(_parts->https->port()) : nlohmann::json()}};
  // Written aside and renamed, so a reader never sees half a file.
  const std::string tmp = _opts.port_file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << doc.dump() << '\n';
    if (!out.flush())
      {
        error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
      }
  }
  if (std::rename(tmp.c_str(), _opts.port_file.c_str()) != 0)
    {
      error = "cannot write " + _opts.port_file + ": " + std::strerror(errno);
      return false;
    }
  return true;
}

void Standby_Host::stop()
{
  Parts& p = *_parts;
  if (p.stopped)
    return;
  p.stopped = true;
  p.ready = false;
  // Listeners first: once stop() returns, no request runs any more.
  if (p.https)
    p.https->stop();
  if (p.http)
    p.http->stop();
  p.routes.close();
  if (p.module_loaded)
    {
      // fini cancels the standbys; their completions still need the reactor.
      ACE_Service_Config::remove(ACE_TEXT(SERVICE));
      p.module_loaded = false;
    }
  if (p.reactor_started)
    {
      Simple_Reactor::instance()->stop();
      Simple_Reactor::close_instance();
      p.reactor_started = false;
    }
  p.journal.stop();
  p.https.reset();
  p.http.reset();
}
