// The creator plug-in of "standby.mysql.mariadb" standbys.

#include "plugins/mariadb/mariadb_copy_record.h"
#include "plugins/mariadb/mariadb_settings.h"
#include "plugins/mariadb/mariadb_standby.h"
#include "contracts/host_id.h"
#include "standby/standby_creator.h"
#include "standby/standby_def_errors.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <new>

namespace {

std::string lower(std::string s)
{
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool loopback(const std::string& host)
{
  return host == "localhost" || host == "[::1]" || host.compare(0, 4, "127.") == 0;
}

// Both servers of a pair live on this host: two addresses with the same
// port name the same server when their hosts are the same or either is a
// loopback name.
bool same_server(const std::string& a, const std::string& b)
{
  std::string ha, pa, hb, pb;
  if (!mariadb_check::address(a, ha, pa) || !mariadb_check::address(b, hb, pb))
    return lower(a) == lower(b);
  return pa == pb && (lower(ha) == lower(hb) || loopback(lower(ha)) || loopback(lower(hb)));
}

// Where two resources of standbys collide, in words (field: the member of
// mine that does); empty when they do not. A primary may serve several
// standbys when every definition names it by the same resource id,
// directory and address; a target is never shared.
std::string collision(const Standby_Def::Resource& mine, bool mine_target, const Standby_Def::Resource& theirs,
                      bool theirs_target, std::string& field)
{
  // A directory inside another goes with it when that one is deleted.
  auto within = [](const std::string& a, const std::string& b) {
    return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
  };
  // Paths that are not clean never act (the settings refuse them).
  const bool same_dir = mariadb_check::clean_path(mine.data_dir) && mariadb_check::clean_path(theirs.data_dir) &&
                        (mine.data_dir == theirs.data_dir || within(mine.data_dir, theirs.data_dir) ||
                         within(theirs.data_dir, mine.data_dir));
  const bool same_addr = same_server(mine.address, theirs.address);
  if (!same_dir && !same_addr)
    return "";
  if (!mine_target && !theirs_target && mine.id == theirs.id && same_dir && same_addr)
    return "";
  field = same_dir ? "data_dir" : "address";
  return same_dir ? "data directory " + mine.data_dir : "address " + mine.address;
}

// The first server of def that another standby of this plug-in uses:
// which side of def ("source" or "target") and member, and why; false when
// there is none.
bool find_collision(const Standby_Def& def, const Standby* current, const Standby_Creator::registry_type& registered,
                    std::string& path, std::string& why)
{
  const Standby_Def::Resource* mine[] = {&def.source(), &def.target()};
  for (const auto& entry : registered)
    {
      const Mariadb_Standby* other = dynamic_cast<const Mariadb_Standby*>(entry.second);
      if (other == nullptr || other == current || entry.first == def.id())
        continue;
      Standby_Def_var od = other->def();
      if (!od)
        continue;
      const Standby_Def::Resource* theirs[] = {&od->source(), &od->target()};
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          {
            std::string field;
            const std::string what = collision(*mine[i], i == 1, *theirs[j], j == 1, field);
            if (!what.empty())
              {
                path = std::string(i == 0 ? "source." : "target.") + field;
                why = std::string(i == 0 ? "source " : "target ") + mine[i]->id + ": " + what +
                      " is already used by standby " + other->def_id() + " (its " + (j == 0 ? "source " : "target ") +
                      theirs[j]->id + ", " + theirs[j]->data_dir + " at " + theirs[j]->address + ")";
                return true;
              }
          }
    }
  return false;
}

std::string host_refusal(const Standby_Def::Resource& r, const std::string& here)
{
  return "resource " + r.id + " names host '" + r.host_id + "', but the MariaDB plug-in acts only on servers of "
         "this host ('" + here + "')";
}

class Mariadb_Standby_Creator : public Standby_Creator {
public:
  int init(int argc, char** argv) override
  {
    std::string why;
    Mariadb_Creator_Conf conf;
    if (!conf.parse(argc, argv, why))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("MariaDB standby creator: %C\n"), why.c_str()));
        init_failed(why);
        errno = EINVAL;
        return -1;
      }
    if (conf.roots.empty())
      ACE_ERROR((LM_WARNING, ACE_TEXT("MariaDB standby creator: no data directory root (-r) allowed; "
                                      "every action will be refused\n")));
    _conf = conf;
    // The client library is prepared once, before any thread uses it.
    Mariadb_Connection::library_init();
    // Tools that a killed daemon left running (a copy streaming into a
    // target) end before any standby acts again.
    std::string killed;
    if (Mariadb_Tool::reap_orphans(Mariadb_Copy_Record::tools_dir(), killed) > 0)
      ACE_ERROR((LM_WARNING, ACE_TEXT("MariaDB standby creator: ended tools left running by an earlier run: %C\n"),
                 killed.c_str()));
    return 0;
  }

  Standby* create(Standby_Def_var def) override
  {
    Mariadb_Standby* s = nullptr;
    try
      {
        s = new (std::nothrow) Mariadb_Standby(def, _conf);
      }
    catch (...)
      {
        s = nullptr;
      }
    if (s == nullptr)
      errno = ENOMEM;
    return s;
  }

  // Refuses a definition whose source or target names another host (the
  // plug-in runs the tools on this host's data directories), and one that
  // names a server (data directory or address) another standby of this
  // plug-in uses under another resource id, or as its target.
  bool check_submit(const Standby_Def& def, const Standby* current, const registry_type& registered,
                    std::string& why) override
  {
    try
      {
        const char* self = Host_ID::instance()->c_str();
        const std::string here = self != nullptr ? self : "";
        const Standby_Def::Resource* mine[] = {&def.source(), &def.target()};
        for (const Standby_Def::Resource* r : mine)
          if (r->host_id != here)
            {
              why = host_refusal(*r, here);
              return false;
            }
        std::string path;
        if (find_collision(def, current, registered, path, why))
          return false;
      }
    catch (const std::exception& e)
      {
        why = std::string("cannot check the definition: ") + e.what();
        return false;
      }
    return true;
  }

  // Each refusal by the field it names: another host, an address, database
  // name or data directory the actions would refuse, an option of the
  // wrong type or value or one the plug-in does not know, then a server
  // another standby uses. The password file's owner and mode are checked
  // before every action instead: they may change after the submit.
  void check_submit_fields(const Standby_Def& def, const Standby* current, const registry_type& registered,
                           Standby_Def_Errors& errors) override
  {
    try
      {
        const size_t before = errors.size();
        const char* self = Host_ID::instance()->c_str();
        const std::string here = self != nullptr ? self : "";
        if (def.source().host_id != here)
          errors.add("source.host_id", host_refusal(def.source(), here));
        if (def.target().host_id != here)
          errors.add("target.host_id", host_refusal(def.target(), here));
        auto refuse = [&](const std::string& path, const std::string& why) { errors.add(path, why); };
        Mariadb_Settings s;
        Mariadb_Settings::check(def, _conf, s, refuse);
        if (const nlohmann::json* options = def.find_options())
          Mariadb_Settings::check_unknown_options(*options, refuse);
        if (errors.size() != before)
          return;
        std::string path, why;
        if (find_collision(def, current, registered, path, why))
          errors.add(path, why);
      }
    catch (const std::exception& e)
      {
        errors.add("", std::string("cannot check the definition: ") + e.what());
      }
  }

private:
  Mariadb_Creator_Conf _conf;
};

void destroy_creator(void* creator)
{
  delete static_cast<Mariadb_Standby_Creator*>(creator);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) Standby_Creator* make_mariadb_standby_creator(
  Standby_Creator_Exterminator* gobbler)
{
  Standby_Creator* c = new (std::nothrow) Mariadb_Standby_Creator;
  if (c == nullptr)
    {
      errno = ENOMEM;
      return nullptr;
    }
  if (gobbler != nullptr)
    *gobbler = &destroy_creator;
  return c;
}
