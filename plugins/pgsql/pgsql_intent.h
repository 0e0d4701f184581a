#ifndef PLUGINS_PGSQL_PGSQL_INTENT_H
#define PLUGINS_PGSQL_PGSQL_INTENT_H

#include "plugins/pgsql/pgsql_export.h"

#include <string>

// What a switch or an activation is about to do to the pair's clusters,
// written and flushed before each step that changes one of them, removed
// once the action has ended either way:
// <root>/var/opt/marvane/orvest/$COMPONENT/pgsql/intent/<definition id>.json.
// A daemon killed in the middle finds it at its next start (and before the
// next action) and finishes or undoes the action. What it does is decided
// from what pg_control and the servers say; the intent only tells which
// action was under way, between which clusters, and the checkpoint the old
// primary stopped at.
class PGSQL_EXPORT Pgsql_Intent_Record {
public:
  enum Step {
    NONE,        // no action under way
    STOPPING,    // the old primary is being stopped
    PROMOTING,   // the old primary stopped at `checkpoint`; the new one is being promoted
    FOLLOWING    // the new primary serves; the old one, fenced, is to follow it
  };

  struct Intent {
    std::string action;             // "switch" or "activate"
    Step step = NONE;
    std::string old_primary;        // address
    std::string old_primary_dir;
    std::string new_primary;        // address
    std::string new_primary_dir;
    std::string checkpoint;         // where the old primary stopped; empty: not known
    bool stopped_here = false;      // the action stopped a running old primary

    // "switching: old primary stopped at checkpoint 0/3000028, promoting /srv/b".
    std::string text() const;
  };

  explicit Pgsql_Intent_Record(const std::string& def_id);

  // NONE when there is no record; false (with the reason) when it cannot be
  // read or makes no sense.
  bool load(Intent& intent, std::string& why) const;
  // Replaced whole and flushed before it returns true.
  bool store(const Intent& intent, std::string& why) const;
  bool erase(std::string& why) const;

  const std::string& path() const { return _path; }

private:
  std::string _path;
};

#endif
