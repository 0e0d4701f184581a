#ifndef STANDBY_STANDBY_STATUS_PARTS_H
#define STANDBY_STANDBY_STATUS_PARTS_H

#include <string>

class Standby_Def;

// The parts of a standby's status text that its definition alone gives,
// written once per definition (Standby_Def::status_parts): a status of
// thousands copies a few strings of one small object instead of reading and
// escaping the definition's members, spread over many cache lines, for each
// standby. "enabled" changes in place and is not among them.
struct Standby_Status_Parts {
  std::string agent;      // JSON string
  std::string name;       // JSON string
  std::string schedule;   // JSON object
  std::string source;     // {"host_id":...,"id":...,"role":  (the role follows)
  std::string target;     // the same
};

// The parts of d, as standby_status_text writes them; null without memory.
Standby_Status_Parts* standby_status_parts_made(const Standby_Def& d);

#endif
