/*
 * Collects up to 100 path and message pairs and renders them in the order added, as one line of
 * text or as JSON. Once full, add() drops the entry and sets a flag, which reason() turns into a
 * closing note.
 */
#include "standby/standby_def_errors.h"

void Standby_Def_Errors::add(const std::string& path, const std::string& message)
{
  if (_entries.size() >= MAX_ENTRIES)
    {
      _truncated = true;
      return;
    }
  _entries.push_back(Entry{path, message});
}

bool Standby_Def_Errors::names(const std::string& path) const
{
  for (const Entry& e : _entries)
    if (e.path == path)
      return true;
  return false;
}

std::string Standby_Def_Errors::reason() const
{
  std::string text;
  for (const Entry& e : _entries)
    {
      if (!text.empty())
        text += "; ";
      // An empty path prints the message alone.
      text += e.path.empty() ? e.message : e.path + ": " + e.message;
    }
  if (_truncated)
    text += "; (more errors left out)";
  return text;
}

nlohmann::json Standby_Def_Errors::to_json() const
{
  nlohmann::json list = nlohmann::json::array();
  for (const Entry& e : _entries)
    list.push_back({{"path", e.path}, {"message", e.message}});
  return {{"errors", std::move(list)}, {"reason", reason()}};
}
