#ifndef TOOLS_STATUS_VIEW_H
#define TOOLS_STATUS_VIEW_H

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

// A standby's status object as a readable table, one member a line; with
// its standby.status object (overview), also the action under way and the
// calls queued behind it.
std::string status_table(const std::string& id, const nlohmann::json& status,
                         const nlohmann::json& overview = nlohmann::json());

// "create (seq 12)" for the action under way, "2 queued" for the calls
// waiting behind it, from a standby.status object; empty for none.
std::string running_text(const nlohmann::json& overview);
std::string queued_text(const nlohmann::json& overview);

// The lag a standby.status object shows in its generic members
// ("0.2 s, 1.5 KiB": lag_seconds, lag_bytes, lag_transactions), "-" when
// the plug-in measures none.
std::string lag_text(const nlohmann::json& status);
// Its "health" ("ok", "lagging", ...), "-" when the plug-in gives none.
std::string health_text(const nlohmann::json& status);

// Whether the status shows an action under way: a working or cancelling
// state, or a "progress" member (a read-only open keeps the state).
bool action_running(const nlohmann::json& status);

// Follows an action while it runs: on a terminal one line redrawn as a
// progress bar, elsewhere a plain line whenever state or progress changes.
class Progress_View {
public:
  Progress_View(std::ostream& out, bool terminal, const std::string& label);
  Progress_View(const Progress_View&) = delete;
  Progress_View& operator=(const Progress_View&) = delete;

  void update(const nlohmann::json& status);
  // The last line: how the action ended.
  void finish(const std::string& outcome);

private:
  std::ostream& _out;
  bool _terminal;
  std::string _label;
  std::string _last;     // the last line shown
  bool _drawn;           // a bar is on the terminal's current line
};

#endif
