/*
 * Works out which daemons the operator named and opens a client to each when it is needed.
 * load_hosts merges the hosts file with the --host-url entries into a list that holds each host id
 * once. Ctl_Hosts takes that list over and keeps the clients it has opened, so later calls for the
 * same host share one. Errors come back as text that names the entry or host at fault.
 */
#include "tools/ctl_hosts.h"

#include "tools/ctl_options.h"
#include "tools/rpc_client.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iterator>

namespace {

// '=' is refused because --host-url splits at it. The cast to unsigned matters: where char is
// signed, bytes above 0x7f would be negative and fail the <= ' ' test, so UTF-8 ids would be
// refused.
bool valid_host_id(const std::string& id)
{
  if (id.empty() || id.size() > 255)
    return false;
  for (char c : id)
    if (static_cast<unsigned char>(c) <= ' ' || c == '=' || c == '"' || c == '\\' || c == 0x7f)
      return false;
  return true;
}

// Replaces the whole entry, so a --host-url for a host in the file also drops that entry's
// token_file and ca_file, and the general ones apply.
void put(std::vector<Ctl_Host>& hosts, const Ctl_Host& h)
{
  for (Ctl_Host& known : hosts)
    if (known.host_id == h.host_id)
      {
        known = h;
        return;
      }
  hosts.push_back(h);
}

bool read_hosts_file(const std::string& path, std::vector<Ctl_Host>& hosts, std::string& error)
{
  std::ifstream in(path);
  if (!in)
    {
      error = "cannot read hosts file " + path;
      return false;
    }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, bad JSON gives a discarded value, which is no object and so ends in the
  // same message as a wrong shape.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("hosts") || !doc["hosts"].is_array())
    {
      error = "hosts file " + path + ": expected {\"hosts\": [{\"host_id\", \"url\"}, ...]}";
      return false;
    }
  std::vector<Ctl_Host> found;
  size_t index = 0;
  for (const nlohmann::json& e : doc["hosts"])
    {
      const std::string where = "hosts file " + path + ": hosts[" + std::to_string(index++) + "]";
      if (!e.is_object())
        {
          error = where + " is no object";
          return false;
        }
      // Unknown members are refused, so a misspelt "tokenfile" is reported instead of silently
      // ignored.
      for (auto it = e.begin(); it != e.end(); ++it)
        if (it.key() != "host_id" && it.key() != "url" && it.key() != "token_file" && it.key() != "ca_file")
          {
            error = where + ": unknown member " + it.key();
            return false;
          }
      Ctl_Host h;
      for (auto [key, into] : {std::pair<const char*, std::string*>{"host_id", &h.host_id},
                               {"url", &h.url}, {"token_file", &h.token_file}, {"ca_file", &h.ca_file}})
        {
          auto v = e.find(key);
          if (v == e.end())
            continue;
          if (!v->is_string())
            {
              error = where + "." + key + " is no string";
              return false;
            }
          *into = v->get<std::string>();
        }
      if (!valid_host_id(h.host_id))
        {
          error = where + ": host_id missing or not a host id";
          return false;
        }
      if (h.url.empty())
        {
          error = where + ": url missing";
          return false;
        }
      for (const Ctl_Host& k : found)
        if (k.host_id == h.host_id)
          {
            error = where + ": host " + h.host_id + " is listed twice";
            return false;
          }
      found.push_back(h);
    }
  // hosts is assigned only here, after the last entry has passed, so a bad file leaves it
  // untouched.
  hosts = std::move(found);
  return true;
}

}  // namespace

bool load_hosts(const Ctl_Options& o, std::vector<Ctl_Host>& hosts, std::string& error)
{
  hosts.clear();
  if (!o.hosts_file.empty() && !read_hosts_file(o.hosts_file, hosts, error))
    return false;
  for (const std::string& spec : o.host_urls)
    {
      const size_t eq = spec.find('=');
      Ctl_Host h;
      if (eq != std::string::npos)
        {
          h.host_id = spec.substr(0, eq);
          h.url = spec.substr(eq + 1);
        }
      if (!valid_host_id(h.host_id) || h.url.empty())
        {
          error = "--host-url wants HOST_ID=URL, not '" + spec + "'";
          return false;
        }
      put(hosts, h);
    }
  return true;
}

// _o is a reference, so the options must outlive this object.
Ctl_Hosts::Ctl_Hosts(const Ctl_Options& o, std::vector<Ctl_Host> hosts) : _o(o), _hosts(std::move(hosts)) {}

// Defined here, where Rpc_Client is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete.
Ctl_Hosts::~Ctl_Hosts() = default;

bool Ctl_Hosts::knows(const std::string& host_id) const
{
  for (const Ctl_Host& h : _hosts)
    if (h.host_id == host_id)
      return true;
  return false;
}

std::string Ctl_Hosts::url_of(const std::string& host_id) const
{
  for (const Ctl_Host& h : _hosts)
    if (h.host_id == host_id)
      return h.url;
  return std::string();
}

// The pointer stays owned by _clients and is valid as long as this object lives. A failure is not
// remembered, so the next call tries again.
Rpc_Client* Ctl_Hosts::client(const std::string& host_id, std::string& error)
{
  auto known = _clients.find(host_id);
  if (known != _clients.end())
    return known->second.get();
  const Ctl_Host* host = nullptr;
  for (const Ctl_Host& h : _hosts)
    if (h.host_id == host_id)
      host = &h;
  if (host == nullptr)
    {
      error = "host " + host_id + " is not in the hosts file (--hosts-file, --host-url)";
      return nullptr;
    }
  std::string token;
  const std::string token_file = host->token_file.empty() ? _o.token_file : host->token_file;
  if (!token_file.empty() && !read_token(token_file, token, error))
    {
      error = "host " + host_id + ": " + error;
      return nullptr;
    }
  auto c = std::make_unique<Rpc_Client>();
  if (!c->open(host->url, token, host->ca_file.empty() ? _o.ca_file : host->ca_file, error))
    {
      error = "host " + host_id + ": " + error;
      return nullptr;
    }
  // Rounded up to whole seconds, so 2.5 becomes 3 and 0.2 doesn't become 0. The limit of 1e9 on
  // --timeout keeps the value within a 32-bit int. A negative timeout leaves the client's own
  // setting.
  if (_o.timeout >= 0)
    c->reply_timeout(static_cast<int>(std::ceil(_o.timeout)));
  Rpc_Client* raw = c.get();
  _clients[host_id] = std::move(c);
  return raw;
}
