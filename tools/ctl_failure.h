#ifndef TOOLS_CTL_FAILURE_H
#define TOOLS_CTL_FAILURE_H

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

struct Rpc_Outcome;

// Exit statuses of standbyctl.
enum Ctl_Exit_Status {
  CTL_DONE = 0,        // done; with a wait: the action succeeded
  CTL_REFUSED = 1,     // refused, an error reply, an unknown standby, an action that failed
  CTL_USAGE = 2,       // bad command line or input file
  CTL_CONNECTION = 3,  // no daemon, TLS failure, access refused
  CTL_TIMEOUT = 4      // a wait ran out of time; the action goes on
};

// Why a command did not do what it was asked, as the operator sees it.
struct Ctl_Failure {
  int status = CTL_REFUSED;
  std::string message;    // one line, without the program's name
  int code = 0;           // the JSON-RPC error code, 0 when there was none
  bool has_data = false;  // the error reply carried a "data" member
  nlohmann::json data;

  // A failure with just a message.
  static Ctl_Failure of(int status, const std::string& message);
  // A call that did not give a result; what names the command.
  static Ctl_Failure of_call(const Rpc_Outcome& out, const std::string& what);
};

// Reports the failure and returns its exit status: with json, one object
// {"error": {"exit_status", "kind", "message", "code"?, "data"?}} on out;
// otherwise "standbyctl: <message>" on err, followed by the readable text
// of the data (a reason, or one "path: message" per entry).
int report_failure(const Ctl_Failure& f, bool json, std::ostream& out, std::ostream& err);

// The data member of an error reply in words: a string as it is; {"path",
// "message"} as "path: message"; {"reason": text} as the text; an array as
// its entries' texts; {"errors": [...], ...} as the errors' texts; anything
// else as compact JSON.
std::string error_data_text(const nlohmann::json& data, const std::string& separator);

#endif
