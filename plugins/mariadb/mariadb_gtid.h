#ifndef PLUGINS_MARIADB_MARIADB_GTID_H
#define PLUGINS_MARIADB_MARIADB_GTID_H

#include "plugins/mariadb/mariadb_export.h"

#include <string>
#include <vector>

// Global transaction ids as the server prints them: "domain-server-seq",
// lists separated by commas ("0-1-10,1-5-3"). A position holds the last
// GTID of each domain; a binlog state the last of each (domain, server).
// With gtid_strict_mode the sequence numbers of a domain only grow.
namespace mariadb_gtid {

struct Gtid {
  unsigned long domain = 0;
  unsigned long server = 0;
  unsigned long long seq = 0;
};

// False when `text` is not such a list (empty text is an empty list).
// Blanks and line ends between entries are allowed; nothing else.
MARIADB_EXPORT bool parse(const std::string& text, std::vector<Gtid>& out);
MARIADB_EXPORT std::string text(const std::vector<Gtid>& list);

// Transactions of `primary` that `replica` has not applied yet: for each
// domain, the primary's sequence number minus the replica's (none there:
// all of it). -1 when either is not a GTID list.
MARIADB_EXPORT long long distance(const std::string& primary, const std::string& replica);

// The position a binlog state ends at: the GTID with the highest sequence
// number of each domain, in domain order. "" when `state` is not a list.
MARIADB_EXPORT std::string position_of(const std::string& state);

// The transactions that `old_state` (the old primary's gtid_binlog_state)
// holds and `new_state` (the new primary's) never had: for each (domain,
// server) of the old state whose sequence number is past what the new state
// has of that pair (or, with none, past `base`'s sequence number in that
// domain: the position both shared when the copy was made). Each as
// "domain-server-from..to" ("0-1-12..15"; "0-1-12" for one). False when a
// text is not a GTID list.
MARIADB_EXPORT bool errant(const std::string& old_state, const std::string& new_state, const std::string& base,
                           std::vector<std::string>& ranges);

}  // namespace mariadb_gtid

#endif
