/*
 * Loads one handler or creator from a shared library and later tears it down. load() opens the
 * library, finds the factory by name, makes the instance and initialises it; any failure after the
 * factory is found goes through unload(), which copes with a half-built module. At most one of
 * _handler and _creator is set, and the instance is always destroyed before its library is closed.
 */
#include "jsonrpc/json_rpc_loader.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <exception>

JSON_RPC_Handler_Module::JSON_RPC_Handler_Module()
    : _kind(KIND_THREAD_HANDLER), _handler(nullptr), _creator(nullptr), _gobbler(nullptr) {}

JSON_RPC_Handler_Module::~JSON_RPC_Handler_Module() { unload(); }

int JSON_RPC_Handler_Module::load(Kind kind, const char* dll, const char* name, int argc, char** argv) {
  // A module holds one instance, so loading again first finishes and frees the current one.
  if (loaded()) unload();
  if (dll == nullptr || name == nullptr) return -1;
  std::string factory;
  try {
    // For the name "Echo" the library must export "_make_Echo".
    factory = std::string("_make_") + name;
    _name = name;
  } catch (const std::exception&) {
    errno = ENOMEM;
    return -1;
  }
  if (_dll.open(ACE_TEXT_CHAR_TO_TCHAR(dll), ACE_DEFAULT_SHLIB_MODE, true) != 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: cannot open JSON-RPC handler library \"%C\": %s\n"), dll,
               _dll.error()));
    return -1;
  }
  void* sym = _dll.symbol(ACE_TEXT_CHAR_TO_TCHAR(factory.c_str()));
  if (sym == nullptr) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: no factory \"%C\" in \"%C\"\n"), factory.c_str(), dll));
    _dll.close();
    return -1;
  }

  _kind = kind;
  // Cleared so that a maker that stores no gobbler leaves null, and unload() then falls back to
  // delete.
  _gobbler = nullptr;
  int rc = 0;
  // The symbol carries no type, so kind must match what the factory really returns; it decides the
  // signature used for the call.
  if (kind == KIND_THREAD_HANDLER) {
    JSON_RPC_Handler* h = reinterpret_cast<JSON_RPC_Handler_Maker>(sym)(&_gobbler);
    if (h == nullptr) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: factory \"%C\" made no handler: %m\n"), factory.c_str()));
      rc = -1;
    } else {
      // Stored before the checks, so that unload() below can release an instance that has the
      // wrong type or fails init. Its fini() therefore also runs after a failed init.
      _handler = h;
      if (dynamic_cast<JSON_RPC_Thread_Handler*>(h) == nullptr) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: \"%C\" is not a JSON-RPC thread handler\n"), name));
        rc = -1;
      } else if (h->init(argc, argv) != 0) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: init of JSON-RPC handler \"%C\" failed\n"), name));
        rc = -1;
      }
    }
  } else {
    JSON_RPC_Params_Handler_Creator* c =
        reinterpret_cast<JSON_RPC_Params_Handler_Creator_Maker>(sym)(&_gobbler);
    if (c == nullptr) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: factory \"%C\" made no creator: %m\n"), factory.c_str()));
      rc = -1;
    } else {
      _creator = c;
      if (c->init(argc, argv) != 0) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: init of JSON-RPC creator \"%C\" failed\n"), name));
        rc = -1;
      }
    }
  }
  if (rc != 0) unload();
  return rc;
}

int JSON_RPC_Handler_Module::unload() {
  if (_handler != nullptr) {
    JSON_RPC_Handler* h = _handler;
    // Cleared before the teardown, so loaded() is already false while the instance is being
    // finished.
    _handler = nullptr;
    // A thread handler's workers call into the instance: stop them while it
    // is whole. Its gobbler only deletes.
    h->fini();
    if (_gobbler != nullptr)
      _gobbler(h);
    else
      delete h;
  }
  if (_creator != nullptr) {
    JSON_RPC_Params_Handler_Creator* c = _creator;
    _creator = nullptr;
    if (_gobbler != nullptr) {
      _gobbler(c);  // calls fini first
    } else {
      c->fini();
      delete c;
    }
  }
  _gobbler = nullptr;
  // The instance's code lives in the library: close it only now.
  _dll.close();
  _name.clear();
  return 0;
}

bool JSON_RPC_Handler_Module::loaded() const { return _handler != nullptr || _creator != nullptr; }

// Meaningful only while loaded; an empty module reports the initial kind or that of its last load.
JSON_RPC_Handler_Module::Kind JSON_RPC_Handler_Module::kind() const { return _kind; }

const std::string& JSON_RPC_Handler_Module::name() const { return _name; }

// Null when nothing is loaded or the module holds a creator, since dynamic_cast of a null pointer
// gives null.
JSON_RPC_Thread_Handler* JSON_RPC_Handler_Module::thread_handler() const {
  return dynamic_cast<JSON_RPC_Thread_Handler*>(_handler);
}

JSON_RPC_Params_Handler_Creator* JSON_RPC_Handler_Module::creator() const { return _creator; }
