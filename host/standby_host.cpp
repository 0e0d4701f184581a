#include "host/standby_host.h"

#include "contracts/host_settings.h"
#include "contracts/http_options.h"
#include "contracts/path_conf.h"
#include "contracts/simple_reactor.h"
#include "host/access_token.h"
#include "host/events_handler.h"
#include "host/http_front.h"
#include "host/job_journal.h"
#include "host/peer_service.h"
#include "host/peers_handler.h"
#include "host/start_checks.h"
#include "jsonrpc/json_rpc_dispatcher.h"
#include "jsonrpc/json_rpc_routes.h"
#include "runtime/json_conf.h"
#include "runtime/owned_files.h"

#include <ace/DLL.h>
#include <ace/Log_Msg.h>
#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>
#include <ace/Service_Types.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

// What the module's init loaded, by the service's info(): {"agents": [...],
// "failed": [{"agent", "file", "reason"}, ...]}; null when it does not say.
nlohmann::json module_loads()
{
  const ACE_Service_Type* svc = nullptr;
  if (ACE_Service_Repository::instance()->find(ACE_TEXT(SERVICE), &svc) != 0 || svc == nullptr ||
      svc->type() == nullptr)
    return nlohmann::json();
  ACE_TCHAR* text = nullptr;
  const int n = svc->type()->info(&text, 0);
  nlohmann::json doc;
  if (n >= 0 && text != nullptr)
    doc = nlohmann::json::parse(ACE_TEXT_ALWAYS_CHAR(text), nullptr, false);
  std::free(text);
  return doc.is_object() ? doc : nlohmann::json();
}

// mkdir -p; false with errno.
bool make_dirs(const std::string& path)
{
  for (size_t at = 1; at <= path.size(); ++at)
    {
      if (at < path.size() && path[at] != '/')
        continue;
      const std::string part = path.substr(0, at);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loads every library and maker a creator file names, as the module does,
// so that a record the module could not load stops the start with its
// reason instead of leaving a daemon whose submits all fail.
class Creator_Check : public JSON_Base_Conf {
public:
  Creator_Check() : JSON_Base_Conf("agent", 5) {}

  bool handle_record() override
  {
    ++records;
    ACE_DLL dll;
    if (dll.open(ACE_TEXT_CHAR_TO_TCHAR(dll_.c_str()), RTLD_NOW, false) != 0)
      {
        const ACE_TCHAR* why = dll.error();
        problems.push_back("creator \"" + uri_ + "\": cannot load " + dll_ + ": " +
                           (why != nullptr ? ACE_TEXT_ALWAYS_CHAR(why) : "unknown error"));
        return false;
      }
    if (dll.symbol(ACE_TEXT_CHAR_TO_TCHAR(init_.c_str())) == nullptr)
      {
        problems.push_back("creator \"" + uri_ + "\": " + dll_ + " has no maker " + init_);
        return false;
      }
    agents.push_back(uri_);
    return true;
  }

  size_t records = 0;
  std::vector<std::string> problems;
  std::vector<std::string> agents;   // records that load
};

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
  int root_lock = -1;   // flock()ed while we serve the root
  std::atomic<bool> ready{false};
  // Declared before what routes into it, so it outlives the routes.
  JSON_RPC_Dispatcher dispatcher;
  JSON_RPC_Routes routes;
  Job_Journal journal;
  // The daemon's own method beside the module's: it reads the journal.
  Standby_Events_Handler events{journal};
  bool events_routed = false;
  std::unique_ptr<HTTP_Front> http;
  std::unique_ptr<HTTP_Front> https;
  Peer_Service peer;
  // The daemon's own "standby.peers", routed beside "standby.events".
  Standby_Peers_Handler peers_handler;
  bool peers_routed = false;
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
  if (!check_start_files(_opts, error))
    return false;
  if (!claim_root(error))
    return false;
  const std::string self_id = _opts.host_id.empty() ? machine_id() : _opts.host_id;
  if (!p.peer.prepare(_opts, self_id, error))
    return false;
  p.dispatcher.limits(_opts.limits.max_depth, _opts.limits.max_batch);
  // Every connection is a descriptor: take what the hard limit allows.
  struct rlimit nofile;
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max)
    {
      nofile.rlim_cur = nofile.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
  if (!p.journal.open(_opts.journal, error, _opts.in_state(_opts.journal)))
    return false;

  // Bound first, so that the module sees the real ports (a port 0 becomes
  // the one the kernel chose) when its standbys read HTTP_Options.
  p.http.reset(new HTTP_Front(p.dispatcher, p.token, p.ready, _opts.limits));
  if (!p.http->bind(_opts.listen, "", "", error))
    return false;
  std::vector<HTTP_Listen_Address> listen;
  HTTP_Listen_Address plain{HTTP_Listen_Address::TYPE_HTTP, p.http->port(), _opts.listen.address};
  listen.push_back(plain);
  if (_opts.tls)
    {
      p.https.reset(new HTTP_Front(p.dispatcher, p.token, p.ready, _opts.limits));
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

  p.peer.offer();
  if (!load_module(error) || !check_creators(error))
    return false;

  std::string routes = _opts.routes.empty() ? program_dir() + "/../etc/standby-routes.json" : _opts.routes;
  if (p.routes.open(routes.c_str(), p.dispatcher) != 0)
    {
      error = "cannot load the JSON-RPC routes of " + routes;
      return false;
    }
  if (p.dispatcher.add_route("standby.events", &p.events) != 0)
    {
      error = "cannot route standby.events (the routes file names it already?)";
      return false;
    }
  p.events_routed = true;
  if (p.dispatcher.add_route("standby.peers", &p.peers_handler) != 0)
    {
      error = "cannot route standby.peers (the routes file names it already?)";
      return false;
    }
  p.peers_routed = true;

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
  p.peer.serve();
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

bool Standby_Host::claim_root(std::string& error)
{
  struct stat st;
  if (::stat(_opts.root.c_str(), &st) != 0)
    {
      if (errno != ENOENT || !_opts.create_root)
        {
          error = "root " + _opts.root + ": " + std::strerror(errno) +
                  (errno == ENOENT ? " (--create-root creates it)" : "");
          return false;
        }
      if (!make_dirs(_opts.root))
        {
          error = "cannot create root " + _opts.root + ": " + std::strerror(errno);
          return false;
        }
      ACE_DEBUG((LM_INFO, ACE_TEXT("standby-host created root %C\n"), _opts.root.c_str()));
    }
  else if (!S_ISDIR(st.st_mode))
    {
      error = "root " + _opts.root + " is not a directory";
      return false;
    }

  // One daemon per root and component: a second one would share every
  // definition and record file with the first.
  Host_Settings* settings = Host_Settings::instance();
  settings->root(_opts.root);
  if (!_opts.component.empty())
    settings->component(_opts.component);
  // The daemon may run as root: a root or state directory another user can
  // change would let that user point its writes anywhere.
  if (!check_state_dirs(_opts.root, "var/opt/marvane/orvest/" + settings->component(), error))
    return false;
  Path_Conf dir("/var/opt/marvane/orvest/$COMPONENT", true, "standby-host.lock", 0755);
  if (!dir.ok())
    {
      error = "cannot create " + dir.dir() + ": " + std::strerror(errno);
      return false;
    }
  std::string why;
  int fd = open_owned_file(dir.str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644, &why);
  if (fd < 0)
    {
      error = std::string("cannot open ") + dir.str() + ": " + (why.empty() ? std::strerror(errno) : why.c_str());
      return false;
    }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
      const int e = errno;
      char buf[32] = {0};
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      ::close(fd);
      std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
      pid.erase(pid.find_last_not_of(" \n") + 1);
      error = e == EWOULDBLOCK ? "root " + _opts.root + " in use by pid " + pid + " (" + dir.str() + ")"
                               : std::string("cannot lock ") + dir.str() + ": " + std::strerror(e);
      return false;
    }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    ACE_ERROR((LM_WARNING, ACE_TEXT("standby-host cannot write its pid to %C: %m\n"), dir.str()));
  _parts->root_lock = fd;
  return true;
}

bool Standby_Host::check_creators(std::string& error) const
{
  Creator_Check check;
  for (const std::string& file : _opts.creators)
    if (load_json_config(file.c_str(), check) < 0)
      check.problems.push_back("creator file " + file + " cannot be read (see the log)");
  // /readyz names the agents the module registered, not those whose
  // library merely opens: a record the module refused after that (its
  // init failed, an agent given twice, built with other settings) is not
  // served, and standby.version says why.
  const nlohmann::json loads = module_loads();
  if (loads.is_object() && loads.contains("agents") && loads["agents"].is_array())
    {
      check.agents.clear();
      for (const nlohmann::json& a : loads["agents"])
        if (a.is_string())
          check.agents.push_back(a.get<std::string>());
    }
  if (check.problems.empty())
    {
      if (_parts->http)
        _parts->http->agents(check.agents);
      if (_parts->https)
        _parts->https->agents(check.agents);
      return true;
    }
  error.clear();
  for (const std::string& p : check.problems)
    error += (error.empty() ? "" : "; ") + p;
  return false;
}

bool Standby_Host::write_port_file(std::string& error) const
{
  if (_opts.port_file.empty())
    return true;
  nlohmann::json doc = {{"http", _parts->http->port()},
                        {"https", _parts->https ? nlohmann::json(_parts->https->port()) : nlohmann::json()},
                        {"peer", _parts->peer.port() != 0 ? nlohmann::json(_parts->peer.port()) : nlohmann::json()}};
  // Written aside and renamed, so a reader never sees half a file.
  const std::string tmp = _opts.port_file + ".tmp";
  {
    // Under the root it is one of the daemon's own files: never written
    // through a link planted in its place.
    const std::string text = doc.dump() + "\n";
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    std::string why;
    const int fd = _opts.in_state(tmp) ? open_owned_file(tmp.c_str(), flags, 0644, &why)
                                       : ::open(tmp.c_str(), flags, 0644);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int e = errno;
    if (fd >= 0)
      ::close(fd);
    if (!written)
      {
        error = "cannot write " + tmp + ": " + (why.empty() ? std::string(std::strerror(e)) : why);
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
  // Before the listeners wait for their running requests: a request that
  // waits for a standby's long action returns as soon as the cancel ends
  // it, and starts nothing.
  if (p.module_loaded)
    ACE_Service_Config::suspend(ACE_TEXT(SERVICE));
  // A reader waiting for events would hold its request, and the listeners'
  // stop, for up to its timeout.
  p.journal.release_waiters();
  // Listeners first: once stop() returns, no request runs any more.
  if (p.https)
    p.https->stop();
  if (p.http)
    p.http->stop();
  p.peer.stop_listener();
  if (p.peers_routed)
    {
      p.dispatcher.remove_route("standby.peers");
      p.peers_handler.fini();
      p.peers_routed = false;
    }
  if (p.events_routed)
    {
      p.dispatcher.remove_route("standby.events");
      p.events.fini();
      p.events_routed = false;
    }
  p.routes.close();
  if (p.module_loaded)
    {
      // fini cancels the standbys; their completions still need the reactor.
      ACE_Service_Config::remove(ACE_TEXT(SERVICE));
      p.module_loaded = false;
    }
  p.peer.withdraw();
  if (p.reactor_started)
    {
      Simple_Reactor::instance()->stop();
      Simple_Reactor::close_instance();
      p.reactor_started = false;
    }
  p.journal.stop();
  p.https.reset();
  p.http.reset();
  if (p.root_lock >= 0)
    {
      ::close(p.root_lock);   // the file stays; its lock goes
      p.root_lock = -1;
    }
}
