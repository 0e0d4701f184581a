#ifndef TESTS_SUPPORT_MINIMAL_STANDBY_H
#define TESTS_SUPPORT_MINIMAL_STANDBY_H

#include "contracts/host_settings.h"
#include "standby/standby.h"
#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

// A concrete Standby whose hooks succeed at once and whose sync timer only
// counts its expiries: enough for the parts that take a Standby as a whole
// (scheduler, alerts) without running actions.
class Minimal_Standby : public Standby {
public:
  explicit Minimal_Standby(Standby_Def_var def) : Standby(def, true) {}
  ~Minimal_Standby() override { close(); }

  void last_run(time_t t) { _last_run_time = t; }
  int timeouts() const { return _timeouts; }

protected:
  bool create_i() override { return _action_result = true; }
  bool sync_i() override { return _action_result = true; }
  bool switch_i() override { return _action_result = true; }
  bool activate_i() override { return _action_result = true; }
  bool open_readonly_i() override { return _action_result = true; }
  bool remove_i() override { return _action_result = true; }
  bool info_i(nlohmann::json&) override { return true; }
  bool enable_i() override { return true; }
  bool disable_i() override { return true; }
  bool clean_up_i() override { return true; }
  int handle_timeout(const ACE_Time_Value&, const void*) override
  {
    ++_timeouts;
    return 0;
  }

private:
  std::atomic<int> _timeouts{0};
};

// A definition read from its JSON text; null when the reader refuses it.
inline Standby_Def_var read_standby_def(const nlohmann::json& doc)
{
  Standby_Def_Reader reader;
  std::string text = doc.dump();
  if (!reader.open() || !reader.read(text.data(), text.size()) || !reader.read(nullptr, 0))
    return Standby_Def_var();
  return reader.get();
}

#endif
