/*
 * Holds JSON-RPC messages in memory and turns them into wire text. Each concrete message builds
 * its tree in to_json(), and the base to_string() dumps that tree. A response whose result is
 * already JSON text bypasses the tree: text_around() renders the members on either side, and
 * to_string() or take_string() joins them around the text. A batch joins its replies' own texts,
 * so that shortcut also holds inside a batch.
 */
#include "jsonrpc/json_rpc_object.h"

#include <map>
#include <utility>

JSON_RPC_Object::JSON_RPC_Object(Type t, const nlohmann::json& id) : _type(t), _id(id) {}

JSON_RPC_Object::~JSON_RPC_Object() = default;

JSON_RPC_Object::Type JSON_RPC_Object::type() const { return _type; }

// On a request object this also changes the wire form, since JSON_RPC_Request::to_json() decides
// by _type whether to write the id.
void JSON_RPC_Object::type(Type t) { _type = t; }

const nlohmann::json& JSON_RPC_Object::id() const { return _id; }

void JSON_RPC_Object::id(const nlohmann::json& v) { _id = v; }

std::string JSON_RPC_Object::to_string() const {
  // Handlers may put bytes of any kind into messages; the wire form must stay
  // valid UTF-8 rather than throw.
  return to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Nothing can be moved out at this level, so the message stays intact; JSON_RPC_Response overrides
// this to give up its text.
std::string JSON_RPC_Object::take_string() { return to_string(); }

JSON_RPC_Request::JSON_RPC_Request(const std::string& method, nlohmann::json params)
    : JSON_RPC_Object(TYPE_NOTIFY, nlohmann::json()), _method(method), _params(std::move(params)) {}

JSON_RPC_Request::JSON_RPC_Request(const nlohmann::json& id, const std::string& method, nlohmann::json params)
    : JSON_RPC_Object(TYPE_REQUEST, id), _method(method), _params(std::move(params)) {}

JSON_RPC_Request::~JSON_RPC_Request() = default;

const std::string& JSON_RPC_Request::method() const { return _method; }

void JSON_RPC_Request::method(const std::string& m) { _method = m; }

const nlohmann::json& JSON_RPC_Request::params() const { return _params; }

nlohmann::json& JSON_RPC_Request::params() { return _params; }

nlohmann::json JSON_RPC_Request::to_json() const {
  nlohmann::json j = {{"jsonrpc", "2.0"}, {"method", _method}};
  if (!_params.is_null()) j["params"] = _params;
  // The type decides, not the id's value: a TYPE_REQUEST with a null id still writes "id": null.
  if (_type != TYPE_NOTIFY) j["id"] = _id;
  return j;
}

JSON_RPC_Response::JSON_RPC_Response(const JSON_RPC_Request& request)
    : JSON_RPC_Object(TYPE_RESPONSE, request.id()) {}

JSON_RPC_Response::JSON_RPC_Response(const nlohmann::json& id, const nlohmann::json& result)
    : JSON_RPC_Object(TYPE_RESPONSE, id), _result(result) {}

JSON_RPC_Response::~JSON_RPC_Response() = default;

const nlohmann::json& JSON_RPC_Response::result() const { return _result; }

nlohmann::json& JSON_RPC_Response::result() { return _result; }

void JSON_RPC_Response::result(const nlohmann::json& r) { _result = r; }

nlohmann::json JSON_RPC_Response::to_json() const {
  // A held text is parsed back into a tree here, so text that is not valid JSON would throw.
  nlohmann::json j = {{"jsonrpc", "2.0"},
                      {"result", _result_text.empty() ? _result : nlohmann::json::parse(_result_text)},
                      {"id", _id}};
  if (!_reason.empty())
    j["reason"] = _reason;
  // contains() protects the members already written. "reason" needs its own test because it is
  // absent from j when _reason is empty.
  if (_members.is_object())
    for (auto it = _members.begin(); it != _members.end(); ++it)
      if (!j.contains(it.key()) && it.key() != "reason") j[it.key()] = it.value();
  return j;
}

void JSON_RPC_Response::member(const std::string& name, const nlohmann::json& value) {
  // _members starts out null and becomes an object with the first member; a repeated name
  // overwrites the earlier value.
  if (!_members.is_object()) _members = nlohmann::json::object();
  _members[name] = value;
}

const nlohmann::json& JSON_RPC_Response::members() const { return _members; }

// With id 7, no reason and a member "seq" of 3, before becomes {"id":7,"jsonrpc":"2.0","result":
// and after becomes ,"seq":3} so the result's text fits exactly between them.
void JSON_RPC_Response::text_around(std::string& before, std::string& after) const {
  // The members in the order to_json()'s text has them (by name), the
  // result's text put in its place as it is.
  const nlohmann::json::error_handler_t replace = nlohmann::json::error_handler_t::replace;
  std::map<std::string, std::string> parts;
  parts["id"] = _id.dump(-1, ' ', false, replace);
  parts["jsonrpc"] = "\"2.0\"";
  if (!_reason.empty())
    parts["reason"] = nlohmann::json(_reason).dump(-1, ' ', false, replace);
  // "result" must be refused by name, as its entry is added to parts only after this loop.
  if (_members.is_object())
    for (auto it = _members.begin(); it != _members.end(); ++it)
      if (parts.count(it.key()) == 0 && it.key() != "reason" && it.key() != "result")
        parts[it.key()] = it.value().dump(-1, ' ', false, replace);
  parts["result"] = std::string();   // its place; the text goes in as it is
  before = "{";
  after.clear();
  bool past = false;
  for (const auto& p : parts)
    {
      // Chosen before past changes, so the key "result" and its colon still land in before, and
      // only later members go to after.
      std::string& text = past ? after : before;
      // A size of 1 means before holds just the brace, so the first member gets no comma; each
      // member after the result needs one.
      if (before.size() > 1 || past)
        text += ',';
      text += nlohmann::json(p.first).dump(-1, ' ', false, replace);
      text += ':';
      if (p.first == "result")
        past = true;
      else
        text += p.second;
    }
  after += '}';
}

std::string JSON_RPC_Response::to_string() const {
  if (_result_text.empty())
    return JSON_RPC_Object::to_string();
  std::string before, after;
  text_around(before, after);
  std::string text;
  text.reserve(before.size() + _result_text.size() + after.size());
  text += before;
  text += _result_text;
  text += after;
  return text;
}

// The surroundings are rendered first, then the text is moved out and extended. Large results are
// thus not duplicated if the string's capacity suffices, though insert() still shifts the bytes.
std::string JSON_RPC_Response::take_string() {
  if (_result_text.empty())
    return to_string();
  std::string before, after;
  text_around(before, after);
  std::string text = std::move(_result_text);
  // A moved-from string has an unspecified value; clearing it makes later calls fall back to
  // _result.
  _result_text.clear();
  text.insert(0, before);
  text += after;
  return text;
}

// Passing an empty text leaves a null result, because emptiness is what marks the text as unused.
void JSON_RPC_Response::result_text(std::string text) {
  _result_text = std::move(text);
  _result = nlohmann::json();
}

const std::string& JSON_RPC_Response::result_text() const { return _result_text; }

const std::string& JSON_RPC_Response::reason() const { return _reason; }
void JSON_RPC_Response::reason(const std::string& why) { _reason = why; }

JSON_RPC_Error::JSON_RPC_Error(int code, const nlohmann::json& id, const std::string& message,
                               const nlohmann::json& data)
    : JSON_RPC_Object(TYPE_RESPONSE_ERROR, id), _code(code), _message(message), _data(data) {}

JSON_RPC_Error::~JSON_RPC_Error() = default;

int JSON_RPC_Error::code() const { return _code; }

const std::string& JSON_RPC_Error::message() const { return _message; }

const nlohmann::json& JSON_RPC_Error::data() const { return _data; }

const char* JSON_RPC_Error::default_message(int code) {
  switch (code) {
    case JSON_RPC_E_PARSE_ERROR: return "Parse error";
    case JSON_RPC_E_INVALID_REQUEST: return "Invalid Request";
    case JSON_RPC_E_METHOD_NOT_FOUND: return "Method not found";
    case JSON_RPC_E_INVALID_PARAMS: return "Invalid params";
    case JSON_RPC_E_INTERNAL_ERROR: return "Internal error";
    default: break;
  }
  // Both bounds are inclusive: -32050 gives "Server error", while -32100 gives "Unknown error".
  if (code >= JSON_RPC_E_MIN_SERVER_ERROR && code <= JSON_RPC_E_MAX_SERVER_ERROR) return "Server error";
  return "Unknown error";
}

nlohmann::json JSON_RPC_Error::to_json() const {
  nlohmann::json error = {{"code", _code}, {"message", _message}};
  if (!_data.is_null()) error["data"] = _data;
  // Unlike null data, a null id is still written.
  return {{"jsonrpc", "2.0"}, {"error", std::move(error)}, {"id", _id}};
}

JSON_RPC_Batch::JSON_RPC_Batch(std::vector<JSON_RPC_Object_var> objects)
    : JSON_RPC_Object(TYPE_BATCH, nlohmann::json()), _objects(std::move(objects)) {}

JSON_RPC_Batch::~JSON_RPC_Batch() = default;

const std::vector<JSON_RPC_Object_var>& JSON_RPC_Batch::objects() const { return _objects; }

nlohmann::json JSON_RPC_Batch::to_json() const {
  nlohmann::json a = nlohmann::json::array();
  for (const JSON_RPC_Object_var& o : _objects) {
    if (o.get() != nullptr) a.push_back(o->to_json());
  }
  return a;
}

std::string JSON_RPC_Batch::to_string() const {
  std::string text = "[";
  for (const JSON_RPC_Object_var& o : _objects) {
    if (o.get() == nullptr) continue;
    // Tests what has been written rather than the index, so a skipped null pointer leaves no stray
    // comma.
    if (text.size() > 1) text += ',';
    text += o->to_string();
  }
  text += ']';
  return text;
}
