#ifndef JSONRPC_JSON_RPC_OBJECT_H
#define JSONRPC_JSON_RPC_OBJECT_H

#include "jsonrpc/jsonrpc_export.h"

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Refcounted_Auto_Ptr.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Standard JSON-RPC 2.0 error codes; -32099..-32000 are left to servers.
enum JSON_RPC_Error_Code {
  JSON_RPC_E_PARSE_ERROR = -32700,
  JSON_RPC_E_INVALID_REQUEST = -32600,
  JSON_RPC_E_METHOD_NOT_FOUND = -32601,
  JSON_RPC_E_INVALID_PARAMS = -32602,
  JSON_RPC_E_INTERNAL_ERROR = -32603,
  JSON_RPC_E_MIN_SERVER_ERROR = -32099,
  JSON_RPC_E_MAX_SERVER_ERROR = -32000
};

// One JSON-RPC 2.0 message: a call (request or notify) or a reply (result or
// error), or a batch of replies as the framework hands it to a requester.
class JSONRPC_EXPORT JSON_RPC_Object {
public:
  enum Type {
    TYPE_NONE = 0,
    TYPE_NOTIFY = 1,
    TYPE_REQUEST = 2,
    TYPE_RESPONSE = 3,
    TYPE_RESPONSE_ERROR = 4,
    TYPE_BATCH = 5  // replies of one batch call, in the order of the calls
  };

  JSON_RPC_Object(const JSON_RPC_Object&) = delete;
  JSON_RPC_Object& operator=(const JSON_RPC_Object&) = delete;
  virtual ~JSON_RPC_Object();

  Type type() const;
  void type(Type t);  // the dispatcher settles a streamed call's type at its end

  // The call's id; a reply carries its call's id. Null for notifies, batches
  // and error replies to calls whose id could not be read.
  const nlohmann::json& id() const;
  void id(const nlohmann::json& v);

  // The whole message as sent on the wire ("jsonrpc": "2.0" included).
  virtual nlohmann::json to_json() const = 0;
  // to_json() as text; invalid UTF-8 replaced, never throws past bad_alloc.
  virtual std::string to_string() const;
  // to_string() for the last one to read the message (who sends it): a
  // text the message holds (a result's) is moved into the wire form, not
  // copied, and is gone from the message afterwards.
  virtual std::string take_string();

protected:
  JSON_RPC_Object(Type t, const nlohmann::json& id);

  Type _type;
  nlohmann::json _id;
};

// Shared ownership of a message; copies may cross threads.
typedef ACE_Refcounted_Auto_Ptr<JSON_RPC_Object, ACE_Recursive_Thread_Mutex> JSON_RPC_Object_var;

// A call: TYPE_REQUEST (has an id, wants a reply) or TYPE_NOTIFY (no id).
class JSONRPC_EXPORT JSON_RPC_Request : public JSON_RPC_Object {
public:
  // A notify. The params are taken by value: callers move them in, since a
  // copy of a JSON value recurses once per level of nesting.
  JSON_RPC_Request(const std::string& method, nlohmann::json params);
  // A request with the given id.
  JSON_RPC_Request(const nlohmann::json& id, const std::string& method, nlohmann::json params);
  ~JSON_RPC_Request() override;

  const std::string& method() const;
  void method(const std::string& m);
  // Null for calls routed to a params handler: their params go to the
  // handler as parse events and are not kept here.
  const nlohmann::json& params() const;
  nlohmann::json& params();

  nlohmann::json to_json() const override;

protected:
  std::string _method;
  nlohmann::json _params;
};

// A successful reply.
class JSONRPC_EXPORT JSON_RPC_Response : public JSON_RPC_Object {
public:
  explicit JSON_RPC_Response(const JSON_RPC_Request& request);  // copies the id; result null
  JSON_RPC_Response(const nlohmann::json& id, const nlohmann::json& result);
  ~JSON_RPC_Response() override;

  const nlohmann::json& result() const;
  nlohmann::json& result();
  void result(const nlohmann::json& r);

  // Why a result says no (a control call's false), sent as the member
  // "reason" beside "result"; left out when empty. Clients that know only
  // "result" read the reply as before.
  const std::string& reason() const;
  void reason(const std::string& why);

  // Another member beside "result" (a control call's "seq"), in the same
  // way; "jsonrpc", "id", "result" and "reason" keep their own values.
  void member(const std::string& name, const nlohmann::json& value);
  const nlohmann::json& members() const;

  // A result already written as JSON text (valid, UTF-8), sent as it is: a
  // large result written straight into its text costs no tree of values,
  // no copy of one and no rendering. It replaces result(), which stays
  // null; to_json() reads the text back.
  void result_text(std::string text);
  const std::string& result_text() const;

  nlohmann::json to_json() const override;
  std::string to_string() const override;
  // The result's text becomes the wire form in place (its spare capacity
  // takes the members before it); the response is left with a null result.
  std::string take_string() override;

protected:
  // The wire form's members before the result and after it, around
  // _result_text.
  void text_around(std::string& before, std::string& after) const;

  nlohmann::json _result;
  std::string _reason;
  nlohmann::json _members;  // null or an object
  std::string _result_text;   // empty: _result is the result
};

// An error reply. Null data is left out of the wire form.
class JSONRPC_EXPORT JSON_RPC_Error : public JSON_RPC_Object {
public:
  JSON_RPC_Error(int code, const nlohmann::json& id, const std::string& message,
                 const nlohmann::json& data = nlohmann::json());
  ~JSON_RPC_Error() override;

  int code() const;
  const std::string& message() const;
  const nlohmann::json& data() const;

  // Standard text of a code ("Parse error", "Invalid Request", ...).
  static const char* default_message(int code);

  nlohmann::json to_json() const override;

protected:
  int _code;
  std::string _message;
  nlohmann::json _data;
};

// The replies of one batch call (never empty: a batch without replies sends
// nothing).
class JSONRPC_EXPORT JSON_RPC_Batch : public JSON_RPC_Object {
public:
  explicit JSON_RPC_Batch(std::vector<JSON_RPC_Object_var> objects);
  ~JSON_RPC_Batch() override;

  const std::vector<JSON_RPC_Object_var>& objects() const;

  nlohmann::json to_json() const override;
  // Each reply's own text, so that a reply written as text stays so.
  std::string to_string() const override;

protected:
  std::vector<JSON_RPC_Object_var> _objects;
};

#endif
