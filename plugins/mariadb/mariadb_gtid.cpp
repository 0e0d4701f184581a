/*
 * Reads lists of MariaDB GTIDs, written domain-server-sequence with commas between, and compares
 * them. distance, errant and position_of all go through parse, and report text it rejects as -1,
 * false and an empty string. distance compares by domain alone, while errant looks at domain and
 * server together, so that a higher number from another server does not hide missing events.
 */
#include "plugins/mariadb/mariadb_gtid.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>

namespace mariadb_gtid {

namespace {

bool number(const std::string& s, unsigned long long limit, unsigned long long& v)
{
  // 20 digits hold the largest 64-bit value; a larger one of that length sets errno in strtoull.
  // The digit test matters because strtoull itself would take blanks and a sign, and wrap "-1" to
  // a huge number.
  if (s.empty() || s.size() > 20)
    return false;
  for (unsigned char c : s)
    if (!std::isdigit(c))
      return false;
  errno = 0;
  v = std::strtoull(s.c_str(), nullptr, 10);
  return errno == 0 && v <= limit;
}

// The last sequence number of each domain in a list.
std::map<unsigned long, unsigned long long> by_domain(const std::vector<Gtid>& list)
{
  std::map<unsigned long, unsigned long long> m;
  for (const Gtid& g : list)
    if (m.count(g.domain) == 0 || m[g.domain] < g.seq)
      m[g.domain] = g.seq;
  return m;
}

}  // namespace

bool parse(const std::string& text, std::vector<Gtid>& out)
{
  // Blank text is a valid empty list. After a failure out may still hold the entries before the
  // bad one.
  out.clear();
  const char* blanks = " \t\r\n";
  if (text.find_first_not_of(blanks) == std::string::npos)
    return true;
  // Every entry between commas is one GTID: an empty one ("0-1-2,") is no list.
  size_t start = 0;
  for (;;)
    {
      const size_t comma = text.find(',', start);
      const std::string raw = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const size_t b = raw.find_first_not_of(blanks);
      if (b == std::string::npos)
        return false;
      const std::string t = raw.substr(b, raw.find_last_not_of(blanks) - b + 1);
      // Exactly two dashes are allowed: in "0-1-25" they are at 1 and 3, giving "0", "1" and "25".
      const size_t d1 = t.find('-'), d2 = d1 == std::string::npos ? d1 : t.find('-', d1 + 1);
      if (d2 == std::string::npos || t.find('-', d2 + 1) != std::string::npos)
        return false;
      unsigned long long dom = 0, srv = 0, seq = 0;
      if (!number(t.substr(0, d1), 0xffffffffULL, dom) || !number(t.substr(d1 + 1, d2 - d1 - 1), 0xffffffffULL, srv) ||
          !number(t.substr(d2 + 1), ~0ULL, seq))
        return false;
      out.push_back(Gtid{static_cast<unsigned long>(dom), static_cast<unsigned long>(srv), seq});
      if (comma == std::string::npos)
        return true;
      start = comma + 1;
    }
}

std::string text(const std::vector<Gtid>& list)
{
  std::string s;
  for (const Gtid& g : list)
    s += (s.empty() ? "" : ",") + std::to_string(g.domain) + "-" + std::to_string(g.server) + "-" +
         std::to_string(g.seq);
  return s;
}

long long distance(const std::string& primary, const std::string& replica)
{
  std::vector<Gtid> p, r;
  if (!parse(primary, p) || !parse(replica, r))
    return -1;
  const std::map<unsigned long, unsigned long long> have = by_domain(r);
  long long d = 0;
  for (const auto& e : by_domain(p))
    {
      auto it = have.find(e.first);
      const unsigned long long done = it == have.end() ? 0 : it->second;
      // A domain where the replica is ahead adds nothing, as the unsigned difference would wrap.
      // Primary 0-1-100,1-1-5 against replica 0-1-90 gives 10 + 5 = 15.
      if (e.second > done)
        d += static_cast<long long>(e.second - done);
    }
  return d;
}

bool errant(const std::string& old_state, const std::string& new_state, const std::string& base,
            std::vector<std::string>& ranges)
{
  ranges.clear();
  std::vector<Gtid> o, n, b;
  if (!parse(old_state, o) || !parse(new_state, n) || !parse(base, b))
    return false;
  std::map<std::pair<unsigned long, unsigned long>, unsigned long long> have;
  for (const Gtid& g : n)
    have[{g.domain, g.server}] = g.seq;
  const std::map<unsigned long, unsigned long long> shared = by_domain(b);
  for (const Gtid& g : o)
    {
      auto it = have.find({g.domain, g.server});
      unsigned long long known = 0;
      if (it != have.end())
        known = it->second;
      else
        {
          // Without an entry for this server, the shared history is the baseline: old 0-1-105, new
          // 0-2-110 and base 0-1-100 give "0-1-101..105".
          auto s = shared.find(g.domain);
          known = s == shared.end() ? 0 : s->second;
        }
      if (g.seq <= known)
        continue;
      const std::string head = std::to_string(g.domain) + "-" + std::to_string(g.server) + "-";
      ranges.push_back(g.seq == known + 1 ? head + std::to_string(g.seq)
                                          : head + std::to_string(known + 1) + ".." + std::to_string(g.seq));
    }
  return true;
}

std::string position_of(const std::string& state)
{
  std::vector<Gtid> all;
  if (!parse(state, all))
    return "";
  // Keeps the whole GTID, server included, and yields domains in ascending order:
  // 1-1-3,0-1-5,0-2-9 becomes 0-2-9,1-1-3.
  std::map<unsigned long, Gtid> last;
  for (const Gtid& g : all)
    {
      auto it = last.find(g.domain);
      if (it == last.end() || g.seq > it->second.seq)
        last[g.domain] = g;
    }
  std::vector<Gtid> pos;
  for (const auto& e : last)
    pos.push_back(e.second);
  return text(pos);
}

}  // namespace mariadb_gtid
