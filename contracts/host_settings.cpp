/*
 * Holds the host's settings in one process-wide object whose accessors share a single mutex.
 * Getters return copies, or a shared pointer to a constant list, so callers use the result without
 * the lock. Resource states come from single calls or from a JSON file, and a lookup falls back to
 * the authorize_all default for undeclared ids.
 */
#include "contracts/host_settings.h"

#include "contracts/resource_state.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <fstream>

namespace {

std::string local_host_name()
{
  // The buffer is zeroed and its last byte withheld from the call, so the name stays terminated
  // even when it fills the space.
  char name[256] = {0};
  if (ACE_OS::hostname(name, sizeof(name) - 1) != 0 || name[0] == '\0')
    return "localhost";
  return name;
}

}  // namespace

Host_Settings* Host_Settings::instance()
{
  static Host_Settings settings;
  return &settings;
}

Host_Settings::Host_Settings()
    : _host_id(local_host_name()),
      _component("standby"),
      _root("/"),
      _listen(std::make_shared<const std::vector<HTTP_Listen_Address>>()),
      _authorize_all(false)
{
}

void Host_Settings::host_id(const std::string& id)
{
  std::lock_guard<std::mutex> guard(_lock);
  _host_id = id;
}

std::string Host_Settings::host_id() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _host_id;
}

void Host_Settings::component(const std::string& name)
{
  std::lock_guard<std::mutex> guard(_lock);
  _component = name;
}

std::string Host_Settings::component() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _component;
}

void Host_Settings::root(const std::string& prefix)
{
  std::lock_guard<std::mutex> guard(_lock);
  _root = prefix.empty() ? std::string("/") : prefix;
}

std::string Host_Settings::root() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _root;
}

void Host_Settings::listen_addresses(const std::vector<HTTP_Listen_Address>& list)
{
  // A new list is built instead of editing the current one, because holders of an earlier snapshot
  // may still be reading it. Copying before the lock keeps the critical section to a pointer move.
  auto copy = std::make_shared<const std::vector<HTTP_Listen_Address>>(list);
  std::lock_guard<std::mutex> guard(_lock);
  _listen = std::move(copy);
}

std::vector<HTTP_Listen_Address> Host_Settings::listen_addresses() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return *_listen;
}

std::shared_ptr<const std::vector<HTTP_Listen_Address>> Host_Settings::listen_addresses_ptr() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _listen;
}

void Host_Settings::resource_state(const std::string& resource_id, int state)
{
  std::lock_guard<std::mutex> guard(_lock);
  _states[resource_id] = state;
}

void Host_Settings::authorize_all(bool on)
{
  std::lock_guard<std::mutex> guard(_lock);
  _authorize_all = on;
}

int Host_Settings::load_resource_states(const char* path)
{
  if (path == nullptr)
    return -1;
  std::ifstream in(path);
  if (!in) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Failed to open resource states %C: %m\n"), path));
    return -1;
  }
  // With exceptions turned off, malformed text yields a discarded value, which the is_object()
  // test then rejects.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Resource states %C: not a JSON object\n"), path));
    return -1;
  }
  // Collected aside so that parsing and logging run without the lock, and readers see the file's
  // states appear together. An unusable value costs just its own entry: {"db-1": "authorized",
  // "db-2": true} stores db-1 and returns 1.
  std::map<std::string, int> states;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const nlohmann::json& v = it.value();
    if (v.is_string() && v.get_ref<const std::string&>() == "authorized")
      states[it.key()] = common::Defines::RSRC_ST_AUTHORIZED;
    else if (v.is_string() && v.get_ref<const std::string&>() == "unauthorized")
      states[it.key()] = common::Defines::RSRC_ST_UNAUTHORIZED;
    else if (v.is_number_integer() && v.get<long long>() >= INT_MIN && v.get<long long>() <= INT_MAX)
      states[it.key()] = v.get<int>();
    else
      ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Resource states %C: invalid state of %C, skipped\n"),
                 path, it.key().c_str()));
  }
  // This merges: ids declared earlier but absent from the file keep their state, and repeated ids
  // take the file's value.
  std::lock_guard<std::mutex> guard(_lock);
  for (const auto& s : states)
    _states[s.first] = s.second;
  return static_cast<int>(states.size());
}

int Host_Settings::resource_state_of(const std::string& resource_id) const
{
  std::lock_guard<std::mutex> guard(_lock);
  auto it = _states.find(resource_id);
  if (it != _states.end())
    return it->second;
  // Reached for undeclared ids only, so authorize_all never overrides an explicit "unauthorized".
  return _authorize_all ? common::Defines::RSRC_ST_AUTHORIZED
                        : common::Defines::RSRC_ST_UNAUTHORIZED;
}

void Host_Settings::alert_spool(const std::string& path)
{
  std::lock_guard<std::mutex> guard(_lock);
  _alert_spool = path;
}

std::string Host_Settings::alert_spool() const
{
  std::lock_guard<std::mutex> guard(_lock);
  // An explicit path is returned as it was set, without the root prefix.
  if (!_alert_spool.empty())
    return _alert_spool;
  std::string root = _root;
  // Trailing slashes go because the suffix starts with one: "/srv/" becomes "/srv", and "/"
  // becomes empty, so neither produces a double slash.
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  if (root == "/")
    root.clear();
  return root + "/var/opt/marvane/orvest/" + _component + "/alerts/upstream.jsonl";
}

void Host_Settings::reset()
{
  // Prepared before locking, so the host name query does not hold up other threads. The
  // assignments then share one lock, and no accessor sees a half-reset object.
  std::string name = local_host_name();
  auto empty = std::make_shared<const std::vector<HTTP_Listen_Address>>();
  std::lock_guard<std::mutex> guard(_lock);
  _host_id = name;
  _component = "standby";
  _root = "/";
  _listen = std::move(empty);
  _states.clear();
  _authorize_all = false;
  _alert_spool.clear();
}
