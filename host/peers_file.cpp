/*
 * Reads the peers file into a list of checked entries, stopping at the first problem with a
 * message that names its place. load() limits size and nesting before it parses, then checks each
 * entry's members, its id and, through parse_peer_url(), its URL. find() later looks hosts up in
 * that list.
 */
#include "host/peers_file.h"

#include "host/peer_identity.h"
#include "runtime/json_depth.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace {

const size_t MAX_FILE_BYTES = 1024 * 1024;

}  // namespace

bool parse_peer_url(const std::string& url, std::string& host, uint16_t& port, std::string& why)
{
  static const char SCHEME[] = "https://";
  // The minus 1 leaves out the terminating NUL, so 8 characters are compared; a shorter URL simply
  // compares unequal.
  if (url.compare(0, sizeof SCHEME - 1, SCHEME) != 0)
    {
      why = "the URL must start with https://";
      return false;
    }
  const std::string rest = url.substr(sizeof SCHEME - 1);
  std::string port_text;
  if (!rest.empty() && rest[0] == '[')
    {
      // For "[::1]:50310" close is 4, the host becomes "::1" and the port text starts at index 6.
      // "[::1]" alone is refused because nothing follows the bracket.
      const size_t close = rest.find(']');
      if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
        {
          why = "the URL must be https://[ADDRESS]:PORT";
          return false;
        }
      host = rest.substr(1, close - 1);
      port_text = rest.substr(close + 2);
    }
  else
    {
      // Splits at the last colon, so an unbracketed "::1:80" gives the host "::1", which the
      // character check below refuses for its colons.
      const size_t colon = rest.rfind(':');
      if (colon == std::string::npos)
        {
          why = "the URL must name its port (https://HOST:PORT)";
          return false;
        }
      host = rest.substr(0, colon);
      port_text = rest.substr(colon + 1);
    }
  // A bracketed host is an IPv6 address (colons allowed); any other host
  // is a name or an IPv4 address.
  const char* bad = rest[0] == '[' ? "/?#@[] \t" : "/?#@[]: \t";
  if (host.empty() || host.find_first_of(bad) != std::string::npos)
    {
      why = "the URL's host is empty or holds a path, user or blank";
      return false;
    }
  // Digits only, because strtoul would accept a sign, leading blanks or trailing text. At most
  // five of them also rules out overflow.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
    {
      why = "the URL's port must be a number, with no path after it";
      return false;
    }
  const unsigned long n = std::strtoul(port_text.c_str(), nullptr, 10);
  // "99999" gets past the digit check and is stopped here, before the cast could wrap it to 34463.
  if (n == 0 || n > 65535)
    {
      why = "the URL's port must be 1 to 65535";
      return false;
    }
  port = static_cast<uint16_t>(n);
  return true;
}

bool Peers_File::load(const std::string& path, const std::string& self_id, std::string& error)
{
  // A repeated load replaces the old list. After a failure the list may hold the entries accepted
  // before the bad one, so callers must not go on with it.
  _peers.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in)
    {
      error = "--peers " + path + ": " + std::strerror(errno);
      return false;
    }
  std::string text;
  // One byte more than the limit is asked for, so a full buffer proves the file too large without
  // reading the rest. A shorter file ends the read early, and gcount() gives its true length.
  text.resize(MAX_FILE_BYTES + 1);
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > MAX_FILE_BYTES)
    {
      error = "--peers " + path + ": larger than 1 MiB";
      return false;
    }
  if (!json_depth_within(text))
    {
      error = "--peers " + path + ": nests deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
      return false;
    }
  // With exceptions turned off, a syntax error or an empty file yields a discarded value instead
  // of a throw.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded())
    {
      error = "--peers " + path + ": not JSON";
      return false;
    }
  const std::string where = "--peers " + path + ": ";
  // The order matters: contains() runs before doc["peers"], which would insert a missing member.
  // The size test refuses any extra top-level member, while an empty array is accepted.
  if (!doc.is_object() || !doc.contains("peers") || !doc["peers"].is_array() || doc.size() != 1)
    {
      error = where + "expected {\"peers\": [{\"host_id\": ID, \"url\": \"https://HOST:PORT\"}, ...]}";
      return false;
    }
  std::set<std::string> seen;
  size_t index = 0;
  for (const nlohmann::json& e : doc["peers"])
    {
      const std::string at = where + "peers[" + std::to_string(index++) + "]: ";
      if (!e.is_object())
        {
          error = at + "expected an object {\"host_id\", \"url\"}";
          return false;
        }
      for (auto it = e.begin(); it != e.end(); ++it)
        if (it.key() != "host_id" && it.key() != "url")
          {
            error = at + "unknown member \"" + it.key() + "\"";
            return false;
          }
      if (!e.contains("host_id") || !e["host_id"].is_string() || !valid_host_id(e["host_id"].get<std::string>()))
        {
          error = at + "host_id must be 1 to 255 printable characters without blanks";
          return false;
        }
      if (!e.contains("url") || !e["url"].is_string())
        {
          error = at + "url must be a string \"https://HOST:PORT\"";
          return false;
        }
      Peer_Entry peer;
      peer.host_id = e["host_id"].get<std::string>();
      peer.url = e["url"].get<std::string>();
      std::string why;
      if (!parse_peer_url(peer.url, peer.host, peer.port, why))
        {
          error = at + "url " + peer.url + ": " + why;
          return false;
        }
      if (peer.host_id == self_id)
        {
          error = at + "names this host (" + self_id + ") itself";
          return false;
        }
      // Ids are compared byte for byte, so "host-b" and "Host-b" count as two hosts.
      if (!seen.insert(peer.host_id).second)
        {
          error = at + "names host " + peer.host_id + " a second time";
          return false;
        }
      _peers.push_back(peer);
    }
  return true;
}

const Peer_Entry* Peers_File::find(const std::string& host_id) const
{
  // The pointer returned refers into the vector and is valid only until the next load() or the end
  // of this object.
  for (const Peer_Entry& p : _peers)
    if (p.host_id == host_id)
      return &p;
  return nullptr;
}
