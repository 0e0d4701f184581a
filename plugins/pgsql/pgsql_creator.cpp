// The creator plug-in of "standby.pgsql.stream" standbys.

#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_settings.h"
#include "plugins/pgsql/pgsql_pair_standby.h"
#include "plugins/pgsql/pgsql_standby.h"
#include "contracts/peer_calls.h"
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

// Both clusters of a pair live on this host: two addresses with the same
// port name the same server when their hosts are the same or either is a
// loopback name.
bool same_server(const std::string& a, const std::string& b)
{
  std::string ha, pa, hb, pb;
  if (!pgsql_check::address(a, ha, pa) || !pgsql_check::address(b, hb, pb))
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
  const bool same_dir = pgsql_check::clean_path(mine.data_dir) && pgsql_check::clean_path(theirs.data_dir) &&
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

// The first cluster of def that another standby of this plug-in uses:
// which side of def ("source" or "target") and member, and why; false when
// there is none.
bool find_collision(const Standby_Def& def, const Standby* current, const Standby_Creator::registry_type& registered,
                    std::string& path, std::string& why)
{
  const Standby_Def::Resource* mine[] = {&def.source(), &def.target()};
  for (const auto& entry : registered)
    {
      const Pgsql_Standby* other = dynamic_cast<const Pgsql_Standby*>(entry.second);
      if (other == nullptr || other == current || entry.first == def.id())
        continue;
      Standby_Def_var od = other->def();
      if (!od)
        continue;
      const Standby_Def::Resource* theirs[] = {&od->source(), &od->target()};
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          {
            // Clusters of two hosts never collide: the same path or
            // address there is another machine's.
            if (mine[i]->host_id != theirs[j]->host_id)
              continue;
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
  return "resource " + r.id + " names host '" + r.host_id + "', but the PostgreSQL plug-in acts only on clusters of "
         "this host ('" + here + "')";
}

bool is_peer(const std::string& host)
{
  Peer_Calls* calls = Peer_Calls::instance();
  if (calls == nullptr || host.empty())
    return false;
  for (const std::string& p : calls->peers())
    if (p == host)
      return true;
  return false;
}

// A pair is of this host (both sides here), across hosts (one side here,
// the other a peer), or refused: the field and why.
enum Placement { SAME_HOST, TWO_HOSTS, REFUSED };

Placement placement(const Standby_Def& def, const std::string& here, std::string& field, std::string& why)
{
  const Standby_Def::Resource& src = def.source();
  const Standby_Def::Resource& tgt = def.target();
  if (src.host_id == here && tgt.host_id == here)
    return SAME_HOST;
  if (src.host_id != here && tgt.host_id != here)
    {
      field = "source.host_id";
      why = host_refusal(src, here);
      return REFUSED;
    }
  const Standby_Def::Resource& other = src.host_id == here ? tgt : src;
  if (!is_peer(other.host_id))
    {
      field = src.host_id == here ? "target.host_id" : "source.host_id";
      why = "resource " + other.id + " names host '" + other.host_id + "', which is not in this host's peers file "
            "(a pair across hosts needs the other host listed there, with its certificate's CA)";
      return REFUSED;
    }
  return TWO_HOSTS;
}

std::string this_host()
{
  const char* self = Host_ID::instance()->c_str();
  return self != nullptr ? self : "";
}

class Pgsql_Standby_Creator : public Standby_Creator {
public:
  int init(int argc, char** argv) override
  {
    std::string why;
    Pgsql_Creator_Conf conf;
    if (!conf.parse(argc, argv, why))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("PostgreSQL standby creator: %C\n"), why.c_str()));
        init_failed(why);
        errno = EINVAL;
        return -1;
      }
    if (conf.roots.empty())
      ACE_ERROR((LM_WARNING, ACE_TEXT("PostgreSQL standby creator: no data directory root (-r) allowed; "
                                      "every action will be refused\n")));
    _conf = conf;
    // Tools that a killed daemon left running (pg_basebackup's WAL
    // streamer writing into a target, holding a slot) end before any
    // standby acts again.
    std::string killed;
    if (Pgsql_Tool::reap_orphans(Pgsql_Clone_Record::tools_dir(), killed) > 0)
      ACE_ERROR((LM_WARNING, ACE_TEXT("PostgreSQL standby creator: ended tools left running by an earlier run: %C\n"),
                 killed.c_str()));
    return 0;
  }

  Standby* create(Standby_Def_var def) override
  {
    Pgsql_Standby* s = nullptr;
    try
      {
        std::string field, why;
        if (def && placement(*def, this_host(), field, why) == TWO_HOSTS)
          s = new (std::nothrow) Pgsql_Pair_Standby(def, _conf);
        else
          s = new (std::nothrow) Pgsql_Standby(def, _conf);
      }
    catch (...)
      {
        s = nullptr;
      }
    if (s == nullptr)
      errno = ENOMEM;
    return s;
  }

  // Refuses a definition whose source and target are both of other hosts,
  // or whose other host is not a peer of this one (a pair across hosts
  // reaches it only through the peer calls), and one that
  // names a cluster (data directory or address) another standby of this
  // plug-in uses under another resource id, or as its target.
  bool check_submit(const Standby_Def& def, const Standby* current, const registry_type& registered,
                    std::string& why) override
  {
    try
      {
        std::string field;
        const Placement where = placement(def, this_host(), field, why);
        if (where == REFUSED)
          return false;
        // Two names of one server are one cluster: it cannot stand by for
        // itself.
        if (where == SAME_HOST && same_server(def.source().address, def.target().address))
          {
            why = "source and target addresses are the same (" + def.source().address + " and " +
                  def.target().address + " name one server of this host)";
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
  // wrong type or value or one the plug-in does not know, then a cluster
  // another standby uses. The password file's owner and mode are checked
  // before every action instead: they may change after the submit.
  void check_submit_fields(const Standby_Def& def, const Standby* current, const registry_type& registered,
                           Standby_Def_Errors& errors) override
  {
    try
      {
        const size_t before = errors.size();
        const std::string here = this_host();
        std::string field, why0;
        if (placement(def, here, field, why0) == REFUSED)
          {
            if (def.source().host_id != here && def.target().host_id != here)
              {
                errors.add("source.host_id", host_refusal(def.source(), here));
                errors.add("target.host_id", host_refusal(def.target(), here));
              }
            else
              errors.add(field, why0);
          }
        auto refuse = [&](const std::string& path, const std::string& why) { errors.add(path, why); };
        Pgsql_Settings s;
        Pgsql_Settings::check(def, _conf, s, refuse);
        if (const nlohmann::json* options = def.find_options())
          Pgsql_Settings::check_unknown_options(*options, refuse);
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
  Pgsql_Creator_Conf _conf;
};

void destroy_creator(void* creator)
{
  delete static_cast<Pgsql_Standby_Creator*>(creator);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) Standby_Creator* make_pgsql_standby_creator(
  Standby_Creator_Exterminator* gobbler)
{
  Standby_Creator* c = new (std::nothrow) Pgsql_Standby_Creator;
  if (c == nullptr)
    {
      errno = ENOMEM;
      return nullptr;
    }
  if (gobbler != nullptr)
    *gobbler = &destroy_creator;
  return c;
}
