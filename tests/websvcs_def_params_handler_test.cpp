// Definition submission through the JSON-RPC dispatcher, against the real
// manager with scripted standbys.

#include "contracts/path_conf.h"
#include "runtime/yajl_handler.h"
#include "standby/websvcs_def_params_handler.h"
#include "tests/support/websvcs_fixture.h"

#include <ace/Guard_T.h>

#include <filesystem>

namespace {

// Fixture that routes three methods to one handler creator: submit, validate, and a third that the
// creator's handler must refuse. Helpers check what a definition leaves behind: its registration,
// its file and its log line.
class Def_Params_Handler_Test : public Websvcs_Fixture {
protected:
  void SetUp() override
  {
    Websvcs_Fixture::SetUp();
    if (HasFatalFailure())
      return;
    _creator = _make_Standby_Def_Params_Handler_Creator(&_gobbler);
    ASSERT_NE(nullptr, _creator);
    ASSERT_EQ(&_gobble_Standby_Def_Params_Handler_Creator, _gobbler);
    ASSERT_EQ(0, _dispatcher.add_route("standby.submit", _creator));
    // Another method routed to the creator by mistake.
    ASSERT_EQ(0, _dispatcher.add_route("standby.other", _creator));
    ASSERT_EQ(0, _dispatcher.add_route("standby.validate", _creator));
  }

  void TearDown() override
  {
    // Null when SetUp stopped early. Otherwise the creator goes back through the function that its
    // factory supplied.
    if (_creator != nullptr)
      _gobbler(_creator);
    Websvcs_Fixture::TearDown();
  }

  // The id itself becomes the last part of the path, which is why ids are held to the rules for
  // file names.
  static std::string def_file(const std::string& id)
  {
    return Path_Conf("/var/opt/marvane/orvest/$COMPONENT/standby", false, id.c_str(), 0750).str();
  }

  // Submitted: registered, its file written, its create action run.
  void expect_submitted(const std::string& id)
  {
    EXPECT_TRUE(registered(id)) << id;
    EXPECT_TRUE(std::filesystem::exists(def_file(id))) << id;
    // Waiting here also takes this submission's event, so that it is not mistaken for that of a
    // definition submitted later in the same test.
    EXPECT_TRUE(await_standby_event()) << id;
  }
  void expect_not_submitted(const std::string& id)
  {
    EXPECT_FALSE(registered(id)) << id;
    EXPECT_FALSE(std::filesystem::exists(def_file(id))) << id;
    // The log is searched as well, because a definition that was taken and then dropped again
    // would leave neither a registration nor a file.
    EXPECT_EQ(0u, _log.count(LM_INFO, "is submitted for")) << id;
  }

  // Feeds the text of params to handler as the framework would.
  static void feed(YAJL_Handler* handler, const std::string& params)
  {
    // The handler is passed as the context pointer, which yajl gives to each callback; the
    // callbacks use it to reach the handler. The smart handle frees the parser when the function
    // ends, but not the handler.
    auto_yajl_handle parser(yajl_alloc(get_yajl_default_callbacks(), nullptr, handler));
    yajl_parse(parser.get(), reinterpret_cast<const unsigned char*>(params.data()), params.size());
    // Tells yajl that no more text follows; a number at the very end, for instance, is reported
    // only then. The status codes are ignored because the tests judge by what the handler does.
    yajl_complete_parse(parser.get());
  }

  JSON_RPC_Params_Handler_Creator* _creator = nullptr;
  JSON_RPC_Handler_Exterminator _gobbler = nullptr;
};

// Takes the document by value, so the caller's original stays unchanged.
nlohmann::json with(nlohmann::json doc, const char* key, const nlohmann::json& value)
{
  doc[key] = value;
  return doc;
}

// An "Invalid params" reply naming these fields; compared through paths().
nlohmann::json naming(std::vector<std::string> paths, const nlohmann::json& id = 1)
{
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"error", {{"code", JSON_RPC_E_INVALID_PARAMS}, {"message", "Invalid params"},
                                   {"data", {{"paths", paths}}}}}};
}

// A reply whose data lists errors, with the list cut down to their paths
// (the messages are checked where they matter); a reply of one array is
// mapped element by element.
nlohmann::json paths(nlohmann::json reply)
{
  if (reply.is_array())
    {
      for (auto& r : reply)
        r = paths(r);
      return reply;
    }
  // Results, and errors without a list of fields, pass through unchanged and can be compared in
  // full.
  if (!reply.is_object() || !reply.contains("error") || !reply["error"].contains("data") ||
      !reply["error"]["data"].is_object() || !reply["error"]["data"].contains("errors"))
    return reply;
  nlohmann::json& data = reply["error"]["data"];
  std::vector<std::string> names;
  for (const auto& e : data["errors"])
    names.push_back(e.value("path", "?"));
  // The reason is about to be cut away with the messages, so its presence is checked first.
  EXPECT_TRUE(data.contains("reason"));
  // The names were copied out above, because this assignment replaces the very object that held
  // the error list.
  data = {{"paths", names}};
  return reply;
}

TEST_F(Def_Params_Handler_Test, AcceptedDefinitionIsAnsweredWithItsId)
{
  // Moves the clock away from its starting value, so that the time checked below can only have
  // been read after this step.
  _clock.advance(60);
  EXPECT_EQ(result("sb-1"), send(call_text("standby.submit", def_doc("sb-1"))));
  expect_submitted("sb-1");
  {
    // Without "creation_time" the definition was made when its params closed.
    ACE_Read_Guard<Standby_Manager::lock_type> guard(_manager->mutex());
    // The map is read under the manager's lock. The block ends before the next submission, which
    // has to change that map.
    EXPECT_EQ(1700000060, _manager->standbys().find("sb-1")->second->def()->creation_time());
  }

  // A notify is submitted without a reply.
  EXPECT_TRUE(send(call_text("standby.submit", def_doc("sb-2"), nullptr)).is_null());
  expect_submitted("sb-2");

  // Params before the method: replayed once the method is known.
  std::string text = "{\"jsonrpc\":\"2.0\",\"params\":" + def_doc("sb-3").dump() +
                     ",\"method\":\"standby.submit\",\"id\":\"x\"}";
  EXPECT_EQ(result("sb-3", "x"), send(text));
  expect_submitted("sb-3");

  // An array holding the definition is read as the definition.
  EXPECT_EQ(result("sb-4"), send(call_text("standby.submit", nlohmann::json::array({def_doc("sb-4")}))));
  expect_submitted("sb-4");

  // Known ids are updates; the reply is the same.
  EXPECT_EQ(result("sb-1"), send(call_text("standby.submit", with(def_doc("sb-1"), "name", "renamed"))));
  EXPECT_TRUE(_log.contains(LM_INFO, "Standby sb-1 is updated for standby.mssql.test"));
  EXPECT_EQ(0u, _log.count(LM_EMERGENCY, ""));
}

// One text sent whole or cut short, the reply it must get and the error line it must log. None of
// them may leave sb-9 registered.
struct Refusal_Case {
  const char* name;
  std::string text;
  size_t cut;             // bytes sent, npos: all
  nlohmann::json reply;   // null: none
  const char* log;        // an error line expected, or null
};

TEST_F(Def_Params_Handler_Test, RefusalsSubmitNothing)
{
  // sb-0 claims the resources src-sb-0 and tgt-sb-0.
  ASSERT_TRUE(register_standby("sb-0"));
  ASSERT_TRUE(await_standby_event());

  const nlohmann::json N;  // null id of a notify
  const std::string def = def_doc("sb-9").dump();
  // Gives a new definition the primary resource of sb-0, so that the clash lies in the resource
  // and not in the id.
  nlohmann::json conflict = def_doc("sb-9");
  conflict["source"]["id"] = "src-sb-0";
  // This schedule also lacks an interval, yet the expected reply names only schedule.start: an
  // unreadable time is reported without the complaint about the interval. The same holds for the
  // end time in bad_end.
  nlohmann::json bad_start = def_doc("sb-9");
  bad_start["schedule"] = {{"type", "hourly"}, {"start", "soon"}};
  nlohmann::json bad_end = def_doc("sb-9");
  bad_end["schedule"] = {{"type", "hourly"}, {"end", "later"}};
  const std::string call = call_text("standby.submit", def_doc("sb-9"));
  const std::string notify = call_text("standby.submit", def_doc("sb-9"), nullptr);
  // The position of a key inside params. Text that stops there has opened the call and its params
  // but closed neither.
  const size_t in_params = call.find("\"name\"");
  const size_t notify_in_params = notify.find("\"name\"");
  const int FAILED = JSON_RPC_E_INTERNAL_ERROR;
  const char* const FAILED_TEXT = "Internal error, failed to submit standby.";
  const int BAD = JSON_RPC_E_INVALID_PARAMS;
  // It has a null id because it answers the text as a whole, not one call in it.
  const nlohmann::json PARSE_ERROR = error(JSON_RPC_E_PARSE_ERROR, "Parse error", N);

  // A text broken inside the params gets two answers: one under the call's own id, or null for a
  // notify, and one parse error for the text. A scalar as params is reported under the empty path,
  // meaning the definition itself, while absent params or an empty array hold no definition and
  // give the internal error. In "sb-9\nforged line" the characters s, b, - and 9 take offsets 0 to
  // 3, so the line break is at offset 4.
  const Refusal_Case cases[] = {
    {"a resource another standby holds", call_text("standby.submit", conflict), std::string::npos,
     naming({"source.id"}), "Standby definition refused: source.id: primary resource src-sb-0 already has a standby job"},
    {"the same in a notify", call_text("standby.submit", conflict, nullptr), std::string::npos,
     naming({"source.id"}, N), "Standby definition refused: source.id: primary resource src-sb-0 already has a standby job"},
    // Ids reach log lines and file names: control characters are refused
    // for every agent, and the raw id is never logged.
    {"an id with a line break", call_text("standby.submit", with(def_doc("sb-9"), "id", "sb-9\nforged line")),
     std::string::npos, naming({"id"}), "Standby definition refused: id: holds the control character 0x0a at offset 4"},
    {"an id with DEL", call_text("standby.submit", with(def_doc("sb-9"), "id", "sb-9\x7f")), std::string::npos,
     naming({"id"}), nullptr},
    {"another method", call_text("standby.other", def_doc("sb-9")), std::string::npos,
     error(JSON_RPC_E_METHOD_NOT_FOUND, "Method not found"), nullptr},
    {"params a scalar", call_text("standby.submit", 5), std::string::npos, naming({""}), nullptr},
    {"params an empty array", call_text("standby.submit", nlohmann::json::array()), std::string::npos,
     error(FAILED, FAILED_TEXT), nullptr},
    {"no params", "{\"jsonrpc\":\"2.0\",\"method\":\"standby.submit\",\"id\":1}", std::string::npos,
     error(FAILED, FAILED_TEXT), nullptr},
    {"invalid creation_time", call_text("standby.submit", with(def_doc("sb-9"), "creation_time", "yesterday")),
     std::string::npos, naming({"creation_time"}), "Invalid creation time format: yesterday"},
    {"invalid creation_time in a notify",
     call_text("standby.submit", with(def_doc("sb-9"), "creation_time", "yesterday"), nullptr), std::string::npos,
     naming({"creation_time"}, N), "Invalid creation time format: yesterday"},
    {"invalid start", call_text("standby.submit", bad_start), std::string::npos,
     naming({"schedule.start"}), "Invalid start time format: soon"},
    {"invalid end", call_text("standby.submit", bad_end), std::string::npos,
     naming({"schedule.end"}), "Invalid end time format: later"},
    // The call's own answer, then the text's.
    {"text cut short in the params", call, in_params,
     nlohmann::json::array({error(BAD, "Invalid params"), PARSE_ERROR}), nullptr},
    {"notify cut short in the params", notify, notify_in_params,
     nlohmann::json::array({error(BAD, "Invalid params", N), PARSE_ERROR}), nullptr},
    {"text malformed in the params", call.substr(0, in_params) + "]", std::string::npos,
     nlohmann::json::array({error(BAD, "Invalid params"), PARSE_ERROR}), nullptr},
    // The framework answers a call that is none; the handler stays silent.
    {"no JSON-RPC 2.0 call", "{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"standby.submit\",\"params\":" + def + "}",
     std::string::npos, error(JSON_RPC_E_INVALID_REQUEST, "Invalid Request"), nullptr},
  };
  for (const Refusal_Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      _log.clear();
      // Cutting the lists down to paths leaves the parse errors and other plain errors as they
      // were, so one comparison serves every row.
      nlohmann::json reply = paths(send(c.text, c.cut));
      EXPECT_EQ(c.reply, reply);
      // The rows share the id sb-9, so one that was wrongly accepted would also make the later
      // rows fail.
      expect_not_submitted("sb-9");
      if (c.log != nullptr)
        {
          EXPECT_EQ(1u, _log.count(LM_ERROR, c.log));
        }
      EXPECT_EQ(0u, _log.count(LM_EMERGENCY, ""));
    }
}

struct Bad_Definition {
  const char* name;
  nlohmann::json doc;
  std::vector<std::string> paths;   // every field the refusal must name, in document order
};

// Each bad definition is refused at submit naming the fields that are
// wrong, and "standby.validate" says the same without registering anything.
TEST_F(Def_Params_Handler_Test, BadDefinitionsNameTheirFields)
{
  ASSERT_TRUE(register_standby("sb-0"));
  ASSERT_TRUE(await_standby_event());
  const nlohmann::json good = def_doc("sb-9");
  // Starts each time from a fresh copy of the good definition and applies the changes to it, so
  // that a row holds just the errors it lists. Writing through a JSON pointer adds a member that
  // is missing, which is how /colour gets in.
  auto set = [&](std::initializer_list<std::pair<nlohmann::json::json_pointer, nlohmann::json>> changes) {
    nlohmann::json d = good;
    for (const auto& c : changes)
      d[c.first] = c.second;
    return d;
  };
  using P = nlohmann::json::json_pointer;
  // Unlike the other rows this one is built for host-1, and its agent is set to a name that the
  // reply must single out.
  nlohmann::json local = def_doc("sb-9", "host-1");
  local["agent"] = "standby.nope";

  // Several rows sit next to a limit. An interval of 25 is one past the highest, and 4294967297
  // would turn into the valid value 1 if it were cut to 32 bits. The revision 2.0 is whole but
  // still a real, and 256 characters are one more than the 255 allowed to an id. Array elements
  // are named by index, as in entries[1]. The last row shows that checking goes on after the first
  // error, so the sender gets all three fields at once.
  const Bad_Definition cases[] = {
    {"unknown top-level key", set({{P("/colour"), "blue"}}), {"colour"}},
    {"unknown resource member", set({{P("/source/port"), 5432}}), {"source.port"}},
    {"unknown schedule member holding an object", set({{P("/schedule/when"), {{"a", 1}}}}), {"schedule.when"}},
    {"id a number", set({{P("/id"), 7}}), {"id"}},
    {"enabled a string", set({{P("/enabled"), "false"}}), {"enabled"}},
    {"revision a real", set({{P("/revision"), 2.0}}), {"revision"}},
    {"entries holding an object", set({{P("/entries"), {"a", {{"b", 1}}}}}), {"entries[1]"}},
    {"source a string", set({{P("/source"), "db-1"}}), {"source"}},
    {"target.data_dir an array", set({{P("/target/data_dir"), {"/a"}}}), {"target.data_dir"}},
    {"options an array", set({{P("/options"), {1, 2}}}), {"options"}},
    {"schedule type unknown", set({{P("/schedule/type"), "weekly"}}), {"schedule.type"}},
    {"schedule type in capitals", set({{P("/schedule/type"), "Hourly"}}), {"schedule.type"}},
    {"hourly without interval", set({{P("/schedule/type"), "hourly"}}), {"schedule.interval"}},
    {"hourly interval 25", set({{P("/schedule"), {{"type", "hourly"}, {"interval", 25}}}}), {"schedule.interval"}},
    {"interval beyond 32 bits", set({{P("/schedule"), {{"type", "hourly"}, {"interval", 4294967297LL}}}}),
     {"schedule.interval"}},
    {"interval a string", set({{P("/schedule"), {{"type", "hourly"}, {"interval", "4"}}}}), {"schedule.interval"}},
    {"window unreadable", set({{P("/schedule"), {{"type", "hourly"}, {"interval", 2}, {"start", "8am"}}}}),
     {"schedule.start"}},
    {"window empty", set({{P("/schedule"), {{"type", "hourly"}, {"interval", 2}, {"start", "08:00:00"},
                                             {"end", "08:00:00"}}}}),
     {"schedule.end"}},
    {"id a path", set({{P("/id"), "../etc/passwd"}}), {"id"}},
    {"id empty", set({{P("/id"), ""}}), {"id"}},
    {"id too long for a file name", set({{P("/id"), std::string(256, 'a')}}), {"id"}},
    {"id a temporary file name", set({{P("/id"), ".tmp.x"}}), {"id"}},
    {"unknown agent", local, {"agent"}},
    {"a resource another standby holds", set({{P("/target/id"), "tgt-sb-0"}}), {"target.id"}},
    {"several at once", set({{P("/colour"), 1}, {P("/enabled"), 0}, {P("/schedule/type"), "weekly"}}),
     {"colour", "enabled", "schedule.type"}},
  };
  for (const Bad_Definition& c : cases)
    {
      SCOPED_TRACE(c.name);
      _log.clear();
      // A row whose id is not a string has nothing to look up, so sb-9 stands in for it.
      const std::string id = c.doc.contains("id") && c.doc["id"].is_string() ? c.doc["id"].get<std::string>() : "sb-9";
      // Submit and validate must name the same fields, so a definition refused by one is refused
      // by the other for the same reasons.
      EXPECT_EQ(naming(c.paths), paths(send(call_text("standby.submit", c.doc))));
      EXPECT_EQ(naming(c.paths), paths(send(call_text("standby.validate", c.doc))));
      // Other ids are left out because def_file would build a path from them: "../etc/passwd"
      // leads out of the directory, and std::filesystem::exists throws when the system finds a
      // name too long.
      if (Standby_Def::is_storable_id(id) && id.size() <= 255)
        expect_not_submitted(id);
      EXPECT_EQ(0u, _log.count(LM_EMERGENCY, ""));
    }

  // What is expected is said, not only where.
  nlohmann::json reply = send(call_text("standby.submit", set({{P("/schedule/type"), "hourly"}})));
  ASSERT_TRUE(reply["error"]["data"]["errors"].is_array());
  // The message stands beside the path in the list, while the reason joins the two into one line,
  // path first.
  EXPECT_EQ("an hourly schedule needs an integer number of hours, 1 to 24",
            reply["error"]["data"]["errors"][0]["message"]);
  EXPECT_EQ("schedule.interval: an hourly schedule needs an integer number of hours, 1 to 24",
            reply["error"]["data"]["reason"]);
}

TEST_F(Def_Params_Handler_Test, ValidateSavesNothing)
{
  nlohmann::json doc = def_doc("sb-5");
  // An end of 00:00:00 before a start of 02:00:00 is valid; only a window whose start equals its
  // end is refused as empty.
  doc["schedule"] = {{"type", "hourly"}, {"interval", 4}, {"start", "02:00:00"}, {"end", "00:00:00"}};
  // What stands inside options is not checked, whereas an unknown key at the top level, in a
  // resource or in the schedule is refused.
  doc["options"] = {{"anything", {{"goes", {1, "two", nullptr}}}}};
  // Validate answers with an object, submit with the bare id, so a caller can tell a check from a
  // submission.
  EXPECT_EQ(result({{"id", "sb-5"}, {"valid", true}}), send(call_text("standby.validate", doc)));
  expect_not_submitted("sb-5");
  // A notify is checked and answered with nothing.
  EXPECT_TRUE(send(call_text("standby.validate", doc, nullptr)).is_null());
  expect_not_submitted("sb-5");
  // The same definition submits.
  EXPECT_EQ(result("sb-5"), send(call_text("standby.submit", doc)));
  expect_submitted("sb-5");
  // Validating it again is validating an update of it: its own resources are no conflict.
  EXPECT_EQ(result({{"id", "sb-5"}, {"valid", true}}), send(call_text("standby.validate", doc)));
}

// A requester that leaves in the middle of its text: its call ends there,
// unanswered and unsubmitted.
TEST_F(Def_Params_Handler_Test, RequesterGoneMidTextSubmitsNothing)
{
  JSON_RPC_Memory_Channel* requester = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var var(requester);
  std::string text = call_text("standby.submit", def_doc("sb-9"));
  {
    JSON_RPC_Session session(_dispatcher, var);
    // Parsing stops before the target, and the session is destroyed without complete(). The texts
    // cut short in RefusalsSubmitNothing get two errors; here the requester has left, so nothing
    // may be sent.
    ASSERT_EQ(0, session.parse(text.data(), text.find("\"target\"")));
  }
  EXPECT_EQ(0u, requester->size());
  expect_not_submitted("sb-9");
  EXPECT_EQ(0u, _log.count(LM_EMERGENCY, ""));
}

// What the framework never hands over, driven through the creator itself.
TEST_F(Def_Params_Handler_Test, HandlerEndsWithoutRequesterOrCall)
{
  const std::string def = def_doc("sb-9").dump();
  // The params in the request are null because the definition does not travel in it; it reaches
  // the handler through the parser's callbacks.
  JSON_RPC_Object_var request(new JSON_RPC_Request(nlohmann::json(1), "standby.submit", nlohmann::json()));

  // The requester has gone when the handler ends.
  {
    JSON_RPC_Channel_var var(new JSON_RPC_Memory_Channel);
    // The caller owns the handler that create returns. Deleting it is the step that ends the call,
    // so each block below feeds it, deletes it and only then looks at the outcome.
    YAJL_Handler* h = _creator->create(JSON_RPC_Channel_ptr(var), request);
    ASSERT_NE(nullptr, h);
    feed(h, def);
    // Drops the test's hold on the channel while the handler still exists. The error line expected
    // below appears only if the handler does not keep the channel alive itself.
    var = JSON_RPC_Channel_var();
    delete h;
    EXPECT_EQ(1u, _log.count(LM_ERROR, "Abort handling JSON-RPC request, requester has gone.\n"));
    expect_not_submitted("sb-9");
  }
  // No request object: a parse error without an id.
  {
    JSON_RPC_Memory_Channel* requester = new JSON_RPC_Memory_Channel;
    JSON_RPC_Channel_var var(requester);
    // An empty object pointer stands for a call that was never recognised, so there is no id to
    // answer with and the error carries null.
    YAJL_Handler* h = _creator->create(JSON_RPC_Channel_ptr(var), JSON_RPC_Object_var());
    ASSERT_NE(nullptr, h);
    feed(h, def);
    delete h;
    // An ASSERT, because object(0) is read on the next line.
    ASSERT_EQ(1u, requester->size());
    EXPECT_EQ(error(JSON_RPC_E_PARSE_ERROR, "Parse error", nullptr), requester->object(0)->to_json());
    expect_not_submitted("sb-9");
  }
  // An object that is no call.
  {
    JSON_RPC_Memory_Channel* requester = new JSON_RPC_Memory_Channel;
    JSON_RPC_Channel_var var(requester);
    // A response is a valid JSON-RPC object but no call. It gets no answer, only the emergency
    // line, and the complete definition fed to the handler is not submitted either.
    JSON_RPC_Object_var reply(new JSON_RPC_Response(nlohmann::json(1), true));
    YAJL_Handler* h = _creator->create(JSON_RPC_Channel_ptr(var), reply);
    ASSERT_NE(nullptr, h);
    feed(h, def);
    delete h;
    EXPECT_EQ(0u, requester->size());
    EXPECT_EQ(1u, _log.count(LM_EMERGENCY, "_request is neither JSON-RPC request nor notify!\n"));
    expect_not_submitted("sb-9");
  }
}

TEST(Def_Params_Handler_Factory, IsExportedUnmangled)
{
  ASSERT_NE(nullptr, ::dlsym(RTLD_DEFAULT, "_make_Standby_Def_Params_Handler_Creator"));
  EXPECT_NE(nullptr, ::dlsym(RTLD_DEFAULT, "_gobble_Standby_Def_Params_Handler_Creator"));
  JSON_RPC_Params_Handler_Creator* c = _make_Standby_Def_Params_Handler_Creator(nullptr);
  // Shows that the C factory makes this very class, which the base pointer it returns would not
  // tell.
  ASSERT_NE(nullptr, dynamic_cast<Standby_Def_Params_Handler_Creator*>(c));
  _gobble_Standby_Def_Params_Handler_Creator(c);
  // Null is accepted, as it is by delete.
  _gobble_Standby_Def_Params_Handler_Creator(nullptr);
}

} // namespace
