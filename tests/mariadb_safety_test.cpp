// The MariaDB plug-in never overwrites or deletes a server it did not make,
// nor one that is a primary: a data directory of another server at the
// target, the copy's directory taken over by another server, a definition
// re-submitted with source and target exchanged, a zeroed activity record
// and an id used again. Every case checks the rows (count and checksum) of
// each server before and after.
#include "tests/support/mariadb_fixture.h"

#include <filesystem>
#include <fstream>

namespace {

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class Maria_Safety_Test : public Maria_Fixture {
protected:
  Outcome remove(const std::string& id)
  {
    return act(id, [](Standby_Manager* m, const std::string& i) { return m->remove_standby(i); }, false);
  }
  void force_remove(const std::string& id)
  {
    std::string why;
    _manager->remove_standby(id, true, why);
  }
  std::string reason(const std::string& id)
  {
    Standby* s = standby(id);
    return s != nullptr ? s->last_action().reason : "(not registered)";
  }
  std::string activity_file(const std::string& id)
  {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(_root.path(), ec))
      if (e.path().filename() == id && e.path().parent_path().filename() == "act")
        return e.path().string();
    return "";
  }
};

TEST_F(Maria_Safety_Test, ServersItDidNotMakeOrThatArePrimariesAreLeftAlone)
{
  Maria_Server a(_dir, "a", 1), f(_dir, "f", 5);
  ASSERT_NO_FATAL_FAILURE(start_primary(a, 100));
  ASSERT_NO_FATAL_FAILURE(start_primary(f, 30));
  const std::string a_rows = a.fingerprint(), f_rows = f.fingerprint();

  Outcome o;
  // A password file the servers' user does not own, or one its group may
  // read, is refused before anything uses it: the create makes nothing.
  for (const auto& pc : {std::make_pair(std::string("root-owned"), std::string("belongs to uid 0")),
                         std::make_pair(std::string("group-readable"), std::string("its group or others may read it"))})
    {
      SCOPED_TRACE(pc.first);
      const std::string file = _dir.dir(pc.first);
      std::filesystem::copy_file(_dir.passfile(), file);
      const bool root = pc.first == "root-owned";
      ASSERT_EQ(chown(file.c_str(), root ? 0 : _dir.user().uid, root ? 0 : _dir.user().gid), 0);
      ASSERT_EQ(chmod(file.c_str(), root ? 0644 : 0640), 0);
      Maria_Server c(_dir, "c", 3);
      nlohmann::json doc = def_doc("pw", a, c);
      doc["options"]["password_file"] = file;
      o = submit(doc);
      EXPECT_EQ(o.state, "error");
      EXPECT_NE(reason("pw").find("password file " + file), std::string::npos) << reason("pw");
      EXPECT_NE(reason("pw").find(pc.second), std::string::npos) << reason("pw");
      EXPECT_FALSE(exists(c.data_dir()));
      EXPECT_EQ(o.log.find(MARIADB_TEST_PASSWORD), std::string::npos) << "a password in the log";
      force_remove("pw");
    }

  // A target that holds another server's data directory: the create
  // refuses it, a removal deletes nothing.
  o = submit(def_doc("foreign", a, f));
  EXPECT_EQ(o.state, "error");
  EXPECT_NE(reason("foreign").find("is not empty"), std::string::npos) << reason("foreign");
  o = remove("foreign");
  EXPECT_FALSE(o.accepted);
  EXPECT_NE(o.log.find(f.data_dir() + " is not a copy this standby made (it has recorded none); nothing is deleted"),
            std::string::npos)
    << o.log;
  force_remove("foreign");
  EXPECT_EQ(f.fingerprint(), f_rows);
  EXPECT_EQ(f.value("SELECT @@read_only"), "0");

  // The copy's directory taken over by another server (a restore, an
  // operator's mistake): the removal finds no marker of this standby.
  {
    Maria_Server b(_dir, "b", 2);
    o = submit(def_doc("pair", a, b));
    ASSERT_EQ(o.state, "idle") << o.log;
    ASSERT_TRUE(b.stop());
    std::filesystem::remove_all(b.data_dir());
    Maria_Server g(_dir, "b", 9, b.port());
    ASSERT_EQ(g.init(), "");
    ASSERT_EQ(g.start(), "");
    ASSERT_TRUE(g.prepare_primary(7));
    const std::string g_rows = g.fingerprint();
    o = remove("pair");
    EXPECT_FALSE(o.accepted);
    EXPECT_NE(o.log.find("does not hold the marker this standby wrote"), std::string::npos) << o.log;
    EXPECT_EQ(g.fingerprint(), g_rows);
    // Removed by force: the copy record stays behind. The same id used
    // again for that directory neither copies into it nor deletes it.
    force_remove("pair");
    o = submit(def_doc("pair", a, g));
    EXPECT_EQ(o.state, "error");
    o = remove("pair");
    EXPECT_FALSE(o.accepted) << o.log;
    force_remove("pair");
    EXPECT_EQ(g.fingerprint(), g_rows);
    EXPECT_EQ(g.value("SELECT @@read_only"), "0");
  }

  // Re-submitted with source and target exchanged: the roles go with the
  // servers, so the primary is never taken for the copy; the removal
  // deletes the replica only.
  {
    Maria_Server c(_dir, "c", 3);
    const nlohmann::json doc = def_doc("x", a, c);
    ASSERT_EQ(submit(doc).state, "idle");
    nlohmann::json swapped = reversed(doc);
    std::swap(swapped["options"]["source_option_file"], swapped["options"]["target_option_file"]);
    ASSERT_TRUE(submit(swapped).accepted);
    EXPECT_EQ(source_role("x"), Role_Standby);
    EXPECT_EQ(target_role("x"), Role_Primary);
    o = act("x", [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
    EXPECT_FALSE(o.accepted) << "a sync towards the primary was accepted";
    o = act("x", [](Standby_Manager* m, const std::string& i) { return m->create_standby(i); });
    EXPECT_FALSE(o.accepted) << "a create over the primary was accepted";
    o = remove("x");
    EXPECT_TRUE(o.accepted) << o.log;
    EXPECT_FALSE(exists(c.data_dir()));
  }
  EXPECT_EQ(a.fingerprint(), a_rows);
  EXPECT_EQ(a.value("SELECT @@read_only"), "0");
  EXPECT_EQ(f.fingerprint(), f_rows);
}

TEST_F(Maria_Safety_Test, ZeroedActivityRecordKeepsTheRolesOfWhatWasMade)
{
  Maria_Server e(_dir, "e", 1), d(_dir, "d", 2);
  ASSERT_NO_FATAL_FAILURE(start_primary(e, 60));
  ASSERT_EQ(submit(def_doc("z", e, d)).state, "idle");
  Outcome o = act("z", [](Standby_Manager* m, const std::string& i) { return m->switch_standby(i); });
  ASSERT_EQ(o.state, "idle") << o.log;
  ASSERT_TRUE(d.insert(20));
  const std::string d_rows = d.fingerprint();

  // Zeroed while the daemon is down (the manager closed and opened again,
  // every standby made anew from its files): the roles come back from the
  // copy record (e is the replica since the switch), not by position.
  const std::string act_file = activity_file("z");
  ASSERT_FALSE(act_file.empty());
  Standby_Scheduler::close_instance();
  Standby_Manager::close_instance();
  {
    std::ofstream zero(act_file, std::ios::binary | std::ios::trunc);
    zero << std::string(4096, '\0');
  }
  _manager = Standby_Manager::instance();
  ASSERT_TRUE(_manager->open());
  ASSERT_NE(standby("z"), nullptr);
  EXPECT_EQ(source_role("z"), Role_Standby);
  EXPECT_EQ(target_role("z"), Role_Primary);
  o = act("z", [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  EXPECT_FALSE(o.accepted) << "a sync from the replica was accepted";
  o = remove("z");
  EXPECT_TRUE(o.accepted) << o.log;
  EXPECT_FALSE(exists(e.data_dir())) << "the replica goes";
  EXPECT_EQ(d.fingerprint(), d_rows) << "the primary stays, every row";
  EXPECT_EQ(d.value("SELECT @@read_only"), "0");
}

}  // namespace
