// Placeholders of the calls between the two hosts of a pair, until the
// operations are served: every far call is unreachable, every far step refused.
#include "standby/standby.h"
#include "standby/standby_far.h"
#include "standby/standby_far_step.h"

const std::chrono::milliseconds Standby_Far::CALL_DEADLINE(3000);

// standby_far_step.cpp defines the same Far_Step and Standby members, so a program links one of
// the two files, not both.
Far_Step::Far_Step(std::string op_id, std::string caller, std::string step, nlohmann::json args)
  : _op_id(std::move(op_id)), _caller(std::move(caller)), _step(std::move(step)), _args(std::move(args)),
    _percent(0), _cancel(false)
{
}

void Far_Step::progress(int percent, const std::string& text)
{
  _percent.store(percent);
  // The lock covers the text alone; the percent is atomic and stored before it, so a reader can
  // see the new percent with the old text for a moment.
  std::lock_guard<std::mutex> g(_text_lock);
  _text = text;
}

std::string Far_Step::text() const
{
  std::lock_guard<std::mutex> g(_text_lock);
  return _text;
}

const char* Standby_Far::outcome_name(Outcome outcome)
{
  // There is no default label, so a compiler that checks enum switches can point out an outcome
  // added without a name. A value outside the enum ends at "unknown".
  switch (outcome)
    {
    case FAR_DONE: return "done";
    case FAR_FAILED: return "failed";
    case FAR_CANCELED: return "canceled";
    case FAR_REFUSED: return "refused";
    case FAR_UNREACHABLE: return "unreachable";
    case FAR_IN_DOUBT: return "in doubt";
    }
  return "unknown";
}

Standby_Far::Standby_Far(Standby& standby, std::string host_id) : _standby(standby), _host(std::move(host_id)) {}

Standby_Far::Result Standby_Far::query(const std::string&, const nlohmann::json&, std::chrono::milliseconds)
{
  // Only the reason is filled in; the outcome stays as Result initializes it.
  Result r;
  r.reason = "host " + _host + " cannot be called yet";
  return r;
}

Standby_Far::Result Standby_Far::run(const std::string& op_id, const std::string&, const nlohmann::json&,
                                     std::chrono::seconds, const std::function<void(int, const std::string&)>&,
                                     const std::function<bool()>&)
{
  // Returns at once and calls neither callback. The op id is handed back so that the caller can
  // match the result to its operation.
  Result r;
  r.op_id = op_id;
  r.reason = "host " + _host + " cannot be called yet";
  return r;
}

Standby_Far::Result Standby_Far::find(const std::string& op_id, std::chrono::milliseconds)
{
  Result r;
  r.op_id = op_id;
  r.reason = "host " + _host + " cannot be called yet";
  return r;
}

bool Standby::far_step(Far_Step& step)
{
  // Takes no lock and sets no phase; what the plug-in throws reaches the caller.
  return far_step_i(step);
}

bool Standby::far_query(const std::string& query, const nlohmann::json& args, nlohmann::json& answer, std::string& why)
{
  return far_query_i(query, args, answer, why);
}

bool Standby::far_step_i(Far_Step& step)
{
  step.why = "the plug-in runs no steps for other hosts";
  return false;
}

bool Standby::far_query_i(const std::string&, const nlohmann::json&, nlohmann::json&, std::string& why)
{
  why = "the plug-in runs no steps for other hosts";
  return false;
}
