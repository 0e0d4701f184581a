/*
 * Takes in a standby definition as a stream of JSON events and validates or submits it when the
 * stream is over. An event goes to _check, which gathers errors, to the base reader, which builds
 * the definition, and then to flags that record whether the params were read to their end. The
 * destructor starts the real work: it calls complete(), which refuses a partial read, checks the
 * definition as a whole, calls the manager and sends the reply. The creator at the end makes the
 * handler for a call.
 */
#include "standby/websvcs_def_params_handler.h"

#include "runtime/control_chars.h"
#include "standby/standby_def_errors.h"
#include "standby/standby_manager.h"
#include "standby/websvcs_factory.h"

#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <exception>
#include <new>
#include <cstdio>
#include <string>


Standby_Def_Params_Handler::Standby_Def_Params_Handler(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var request)
  : _request_channel(channel), _request(request), _depth(0), _started(false), _ended(false), _cancelled(false),
    _in_number(false)
{
}

Standby_Def_Params_Handler::~Standby_Def_Params_Handler()
{
  // Destruction is the sign that no more events will come. An exception that left a destructor
  // would end the program, so it is logged and stops here.
  try
    {
      complete();
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby definition not submitted: %C\n"), e.what()));
    }
}

int Standby_Def_Params_Handler::complete()
{
  // Comes out null when the requester has gone. The definition is then dropped before any check,
  // for a notify as well.
  JSON_RPC_Channel_var channel(_request_channel);
  if (channel.null())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Abort handling JSON-RPC request, requester has gone.\n")));
      return -1;
    }
  // Without a request there is no id to quote, so the error carries a null one.
  if (_request.get() == nullptr)
    {
      channel->send_error(JSON_RPC_E_PARSE_ERROR, nlohmann::json(), nullptr, nlohmann::json());
      return -1;
    }
  // A definition read only in part would be registered and saved as if
  // whole: refuse it, whatever kind of call it came with (a text cut short
  // leaves the call without one).
  if (!read_to_end())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid params: standby definition not read to its end\n")));
      channel->send_error(JSON_RPC_E_INVALID_PARAMS, _request->id(), "Invalid params", nlohmann::json());
      return -1;
    }
  const JSON_RPC_Object::Type type = _request->type();
  // A call that turned out invalid: the framework answers it.
  if (type == JSON_RPC_Object::TYPE_NONE)
    return -1;
  const JSON_RPC_Request* request = dynamic_cast<const JSON_RPC_Request*>(_request.get());
  if (request == nullptr || (type != JSON_RPC_Object::TYPE_NOTIFY && type != JSON_RPC_Object::TYPE_REQUEST))
    {
      ACE_ERROR((LM_EMERGENCY,
                 ACE_TEXT("Unexpected error in %N:%l, _request is neither JSON-RPC request nor notify!\n")));
      return -1;
    }
  const bool validate = request->method() == "standby.validate";
  if (request->method() != "standby.submit" && !validate)
    {
      channel->send_error(JSON_RPC_E_METHOD_NOT_FOUND, request->id(), nullptr, nlohmann::json());
      return -1;
    }

  Standby_Def_var def = get();
  Standby_Manager* manager = Standby_Manager::instance();
  Standby_Def_Errors& errors = _check.errors();
  // These checks add to the list the events began, so the caller gets the errors of both stages in
  // one reply. When the reader has no definition, the list from the events can still say why.
  if (def)
    {
      Standby_Def_Check::check_def(*def, errors);
      if (manager != nullptr)
        manager->check_standby(def, errors);
    }
  if (!errors.empty())
    {
      // The messages quote the caller's text: control characters in it are
      // escaped so that no log line can be forged.
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby definition refused: %C\n"), escape_control_chars(errors.reason()).c_str()));
      channel->send_error(JSON_RPC_E_INVALID_PARAMS, request->id(), "Invalid params", errors.to_json());
      return -1;
    }
  // A valid "standby.validate" ends here, before anything is submitted. One without a definition
  // goes on to the internal error below.
  if (validate && def)
    {
      if (type == JSON_RPC_Object::TYPE_NOTIFY)
        return 0;
      return send_complete_result(*channel, *request, nlohmann::json{{"id", def->id()}, {"valid", true}});
    }

  std::string why;
  // The tests stop at the first that holds, so submit_standby() runs only for a submit call with
  // both a definition and a manager. In the other cases why stays empty and the error's data is
  // null.
  if (!def || manager == nullptr || validate || !manager->submit_standby(def, why))
    {
      // Code and message as every caller knows them; why it was refused in
      // the error's data, for the operator.
      nlohmann::json data;
      if (!why.empty())
        data = nlohmann::json{{"reason", why}};
      channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request->id(), "Internal error, failed to submit standby.", data);
      return -1;
    }
  if (type == JSON_RPC_Object::TYPE_NOTIFY)
    return 0;
  return send_complete_result(*channel, *request, nlohmann::json(def->id()));
}

int Standby_Def_Params_Handler::send_complete_result(JSON_RPC_Channel& channel, const JSON_RPC_Request& request,
                                            const nlohmann::json& result)
{
  // Declared outside the try so that a response whose result could not be stored can be deleted in
  // the handler. If the constructor itself throws, the pointer is still null and the delete does
  // nothing.
  JSON_RPC_Response* response = nullptr;
  try
    {
      response = new (std::nothrow) JSON_RPC_Response(request);
      if (response != nullptr)
        response->result(result);
    }
  catch (const std::exception&)
    {
      delete response;
      response = nullptr;
    }
  if (response == nullptr)
    {
      errno = ENOMEM;
      return channel.send_error(JSON_RPC_E_INTERNAL_ERROR, request.id(), "Internal error, out of memory.",
                                nlohmann::json());
    }
  return channel.send(JSON_RPC_Object_var(response));
}

// True when nothing was refused and the outermost value was finished. If the params stop after
// {"id": "x" the depth is still 1, so _started is set, _ended is not, and the answer is false.
bool Standby_Def_Params_Handler::read_to_end() const
{
  // No event at all means no params: the reader then has no definition.
  return !_cancelled && (_ended || !_started);
}

// A plain value finishes the params only at depth 0, where it is the whole of them; inside a map
// or array the closing event does that.
bool Standby_Def_Params_Handler::value_event(bool ok)
{
  _started = true;
  if (!ok)
    _cancelled = true;
  else if (_depth == 0)
    _ended = true;
  return ok;
}

bool Standby_Def_Params_Handler::open_event(bool ok)
{
  _started = true;
  ++_depth;
  if (!ok)
    _cancelled = true;
  return ok;
}

// Only the close that brings the depth to 0 finishes the params: {"a": [1]} counts 1, 2, 1, 0. The
// test for a positive depth keeps an unmatched close from taking the count below zero.
bool Standby_Def_Params_Handler::close_event(bool ok)
{
  if (!ok)
    {
      _cancelled = true;
      return ok;
    }
  if (_depth > 0 && --_depth == 0)
    _ended = true;
  return ok;
}

// Lets reading go on past a value the reader refused, provided the check recorded an error for it:
// with the list grown from 2 to 3 a false ok still gives true, and later errors can be found too.
// Nothing faulty is submitted that way, because complete() refuses a non-empty list. Callers must
// take errors_before ahead of their _check call, or the new error would not count.
bool Standby_Def_Params_Handler::checked(bool ok, size_t errors_before)
{
  return ok || _check.errors().size() > errors_before;
}

bool Standby_Def_Params_Handler::handle_null_i()
{
  const size_t before = _check.errors().size();
  _check.value(Standby_Def_Check::KIND_NULL, nullptr, 0);
  return value_event(checked(Standby_Def_Reader::handle_null_i(), before));
}

bool Standby_Def_Params_Handler::handle_boolean_i(bool value)
{
  const size_t before = _check.errors().size();
  _check.value(Standby_Def_Check::KIND_BOOLEAN, nullptr, 0);
  return value_event(checked(Standby_Def_Reader::handle_boolean_i(value), before));
}

bool Standby_Def_Params_Handler::handle_integer_i(long long value)
{
  const size_t before = _check.errors().size();
  // Inside handle_number_i the number's text has already been checked, so a second check here
  // would count one value twice.
  if (!_in_number)
    {
      const std::string text = std::to_string(value);
      _check.value(Standby_Def_Check::KIND_INTEGER, text.data(), text.size());
    }
  return value_event(checked(Standby_Def_Reader::handle_integer_i(value), before));
}

bool Standby_Def_Params_Handler::handle_double_i(double value)
{
  const size_t before = _check.errors().size();
  if (!_in_number)
    _check.value(Standby_Def_Check::KIND_REAL, nullptr, 0);
  return value_event(checked(Standby_Def_Reader::handle_double_i(value), before));
}

bool Standby_Def_Params_Handler::handle_number_i(const char* text, size_t len)
{
  const size_t before = _check.errors().size();
  bool real = false;
  // The spelling decides the kind, not the value: 3600 is an integer, while 3600.0 and 36e2 are
  // real.
  for (size_t i = 0; i < len; ++i)
    if (text[i] == '.' || text[i] == 'e' || text[i] == 'E')
      real = true;
  _check.value(real ? Standby_Def_Check::KIND_REAL : Standby_Def_Check::KIND_INTEGER, text, len);
  _in_number = true;
  const bool ok = Standby_Def_Reader::handle_number_i(text, len);
  _in_number = false;
  return value_event(checked(ok, before));
}

bool Standby_Def_Params_Handler::handle_string_i(const char* text, size_t len)
{
  const size_t before = _check.errors().size();
  _check.value(Standby_Def_Check::KIND_STRING, text, len);
  return value_event(checked(Standby_Def_Reader::handle_string_i(text, len), before));
}

bool Standby_Def_Params_Handler::handle_start_map_i()
{
  _check.start_map();
  return open_event(Standby_Def_Reader::handle_start_map_i());
}

// A key neither finishes a value nor changes the depth, so all it can do to the flags is cancel.
// Its refusal does not pass through checked(), so it cancels even when an error was recorded.
bool Standby_Def_Params_Handler::handle_map_key_i(const char* key, size_t len)
{
  _check.key(key, len);
  bool ok = Standby_Def_Reader::handle_map_key_i(key, len);
  if (!ok)
    _cancelled = true;
  return ok;
}

bool Standby_Def_Params_Handler::handle_end_map_i()
{
  _check.end_map();
  return close_event(Standby_Def_Reader::handle_end_map_i());
}

bool Standby_Def_Params_Handler::handle_start_array_i()
{
  _check.start_array();
  return open_event(Standby_Def_Reader::handle_start_array_i());
}

bool Standby_Def_Params_Handler::handle_end_array_i()
{
  _check.end_array();
  return close_event(Standby_Def_Reader::handle_end_array_i());
}

Standby_Def_Params_Handler_Creator::Standby_Def_Params_Handler_Creator() = default;

Standby_Def_Params_Handler_Creator::~Standby_Def_Params_Handler_Creator() = default;

// Deleting the returned handler is what runs the call, so its owner must do that after the last
// event and not before.
YAJL_Handler* Standby_Def_Params_Handler_Creator::create(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var request)
{
  Standby_Def_Params_Handler* handler = nullptr;
  // nothrow covers the allocation alone; the constructor can still throw. Both failures come back
  // as null with errno ENOMEM.
  try
    {
      handler = new (std::nothrow) Standby_Def_Params_Handler(channel, request);
    }
  catch (const std::exception&)
    {
      handler = nullptr;
    }
  if (handler == nullptr)
    errno = ENOMEM;
  return handler;
}

JSON_RPC_Params_Handler_Creator* _make_Standby_Def_Params_Handler_Creator(JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_websvcs_object<Standby_Def_Params_Handler_Creator>(gobbler, _gobble_Standby_Def_Params_Handler_Creator);
}

void _gobble_Standby_Def_Params_Handler_Creator(void* creator)
{
  if (creator == nullptr)
    return;
  // The loader hands back the pointer the maker returned.
  JSON_RPC_Params_Handler_Creator* c = static_cast<JSON_RPC_Params_Handler_Creator*>(creator);
  // fini() needs the object alive, so it comes before the delete.
  c->fini();
  delete c;
}
