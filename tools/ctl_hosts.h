#ifndef TOOLS_CTL_HOSTS_H
#define TOOLS_CTL_HOSTS_H

// The daemons of the hosts a pair spans, as the operator names them: a
// hosts file ({"hosts": [{"host_id", "url", "token_file"?, "ca_file"?}]})
// and --host-url ID=URL, and a client to each.

#include <map>
#include <memory>
#include <string>
#include <vector>

class Rpc_Client;
struct Ctl_Options;

struct Ctl_Host {
  std::string host_id;
  std::string url;
  std::string token_file;   // empty: --token-file's
  std::string ca_file;      // empty: --ca-file's
};

// The hosts of --hosts-file, then --host-url (which overrides an entry of
// the same host); empty when neither is given. false with what is wrong
// (the entry's index and member).
bool load_hosts(const Ctl_Options& o, std::vector<Ctl_Host>& hosts, std::string& error);

// A client to each host, opened when first asked for.
class Ctl_Hosts {
public:
  Ctl_Hosts(const Ctl_Options& o, std::vector<Ctl_Host> hosts);
  ~Ctl_Hosts();

  bool knows(const std::string& host_id) const;
  const std::vector<Ctl_Host>& hosts() const { return _hosts; }
  std::string url_of(const std::string& host_id) const;
  // The client of host_id, or null with why (not listed, a token file that
  // cannot be read, a URL that is no daemon's).
  Rpc_Client* client(const std::string& host_id, std::string& error);

private:
  const Ctl_Options& _o;
  std::vector<Ctl_Host> _hosts;
  std::map<std::string, std::unique_ptr<Rpc_Client>> _clients;
};

#endif
