#ifndef HOST_PEERS_FILE_H
#define HOST_PEERS_FILE_H

#include <cstdint>
#include <string>
#include <vector>

// One other host this daemon talks to.
struct Peer_Entry {
  std::string host_id;
  std::string url;    // as written: "https://10.77.0.2:50310"
  std::string host;   // of the URL: the address or name connected to
  uint16_t port = 0;
};

// The peers file (--peers): every other host this daemon calls and
// accepts calls from. A certificate of the peer CA naming a host that is
// not listed here is refused (403). The file is one JSON object:
//   {"peers": [{"host_id": "host-b", "url": "https://10.77.0.2:50310"}, ...]}
// URLs are https with a host and an explicit port, and no path. A host
// listed twice, this host itself, an unknown member or a URL of another
// form is refused with the entry's index.
class Peers_File {
public:
  // Reads path (at most 1 MiB); false with a message naming --peers.
  bool load(const std::string& path, const std::string& self_id, std::string& error);

  const std::vector<Peer_Entry>& peers() const { return _peers; }
  // Null when host_id is not listed.
  const Peer_Entry* find(const std::string& host_id) const;

private:
  std::vector<Peer_Entry> _peers;
};

// Splits "https://HOST:PORT" (HOST a name, an IPv4 address or "[v6]");
// false with why.
bool parse_peer_url(const std::string& url, std::string& host, uint16_t& port, std::string& why);

#endif
