/*
 * Builds the one object that shows a standby in full, and shortens or reshapes its texts for
 * display. fetch_full_status reads the list object first, then the overview, and merge_status adds
 * to the first what only the second has. first_line and iso_utc work on plain text and need none
 * of that.
 */
#include "tools/ctl_full_status.h"

#include "tools/ctl_fetch.h"

#include <cctype>

// status is written only on success, and a failed overview read still counts as success.
bool fetch_full_status(Rpc_Client& client, const Ctl_Options& o, const std::string& id, nlohmann::json& status,
                       Ctl_Failure& failure)
{
  nlohmann::json list;
  if (!fetch_status(client, o, id, list, failure))
    return false;
  nlohmann::json overview;
  // Removed between the two reads, or an older daemon: the list object alone.
  if (list.is_object() && fetch_overview(client, o, id, overview, failure) && overview.is_object())
    list = merge_status(std::move(list), overview);
  status = std::move(list);
  return true;
}

nlohmann::json merge_status(nlohmann::json list, const nlohmann::json& overview)
{
  if (!list.is_object() || !overview.is_object())
    return list;
  // The list's value wins and the merge goes one level deep: {"source":{"id":"a"}} with
  // {"source":{"id":"b","role":"x"}} gives {"source":{"id":"a","role":"x"}}.
  for (auto it = overview.begin(); it != overview.end(); ++it)
    {
      auto mine = list.find(it.key());
      if (mine == list.end())
        list[it.key()] = it.value();
      else if (mine->is_object() && it->is_object())
        for (auto m = it->begin(); m != it->end(); ++m)
          if (!mine->contains(m.key()))
            (*mine)[m.key()] = m.value();
    }
  return list;
}

std::string first_line(const std::string& text)
{
  size_t end = text.find_first_of("\r\n");
  if (end == std::string::npos)
    return text;
  std::string line = text.substr(0, end);
  // Blanks alone after the break don't count as more: "a\n" gives "a", "a\nb" gives "a ...".
  if (text.find_first_not_of("\r\n \t", end) != std::string::npos)
    line += " ...";
  return line;
}

std::string iso_utc(const std::string& text)
{
  // "YYYY-MM-DD HH:MM:SS", 19 characters, a blank between date and time.
  if (text.size() != 19 || text[10] != ' ')
    return text;
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
    if (!std::isdigit(static_cast<unsigned char>(text[i])))
      return text;
  std::string iso = text;
  iso[10] = 'T';
  return iso + "Z";
}
