/*
 * Turns a JSON list of routes into loaded handler modules and dispatcher entries, and undoes both
 * on close. open() reads the file and hands its text to open_text(), which works in three passes
 * over local lists: check every entry, load each distinct module, then add each method to the
 * dispatcher. The members are filled only after the last pass succeeds, so a non-null _dispatcher
 * means open. close() walks the same state backwards, routes first, and the destructor relies on
 * it.
 */
#include "jsonrpc/json_rpc_routes.h"

#include "jsonrpc/json_rpc_dispatcher.h"
#include "jsonrpc/json_rpc_loader.h"
#include "runtime/json_depth.h"

#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>

// One loaded library and factory pair. Members are destroyed in reverse order, so module goes
// before the strings whose text was passed to its load().
struct JSON_RPC_Routes::Module_Entry {
  std::string dll;
  std::string factory;
  JSON_RPC_Handler_Module::Kind kind = JSON_RPC_Handler_Module::KIND_THREAD_HANDLER;
  JSON_RPC_Handler_Module module;
};

namespace {

// The non-empty string member name of entry, or null.
const std::string* string_member(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  // Points into entry itself, so the result is good only while the parsed document lives
  // unchanged.
  return &it->get_ref<const std::string&>();
}

}  // namespace

JSON_RPC_Routes::JSON_RPC_Routes() : _dispatcher(nullptr) {}

// Defined here, where Module_Entry is complete, because destroying the unique_ptr elements needs
// its full type.
JSON_RPC_Routes::~JSON_RPC_Routes() { close(); }

int JSON_RPC_Routes::open(const char* path, JSON_RPC_Dispatcher& dispatcher) {
  if (path == nullptr) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: no JSON-RPC routes file given\n")));
    return -1;
  }
  std::string text;
  try {
    // Cleared so that %m below cannot report an error left by some earlier call.
    errno = 0;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    // Reads through the stream buffer, so reaching the end does not mark the stream as failed. An
    // empty file therefore passes the check below and is turned down later as not an array.
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: cannot read JSON-RPC routes file '%C': %m\n"), path));
      return -1;
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: cannot read JSON-RPC routes file '%C': %C\n"), path, e.what()));
    return -1;
  }
  return open_text(text, dispatcher, path);
}

int JSON_RPC_Routes::open_text(const std::string& text, JSON_RPC_Dispatcher& dispatcher, const char* origin) {
  if (origin == nullptr) origin = "routes text";
  if (_dispatcher != nullptr) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC routes already open, '%C' not read\n"), origin));
    return -1;
  }

  // Everything is checked and loaded aside first, so a bad file leaves no
  // route and no library behind.
  std::vector<std::string> methods;
  std::vector<size_t> targets;  // module index per method
  std::vector<std::unique_ptr<Module_Entry>> modules;
  try {
    if (!json_depth_within(text)) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC routes file '%C' nests deeper than %B levels\n"), origin,
                 JSON_MAX_DEPTH));
      return -1;
    }
    // With exceptions off, a syntax error gives a discarded value, which is not an array, so
    // malformed text ends in the same message as a wrong top-level type.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_array()) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC routes file '%C' is not a JSON array of routes\n"),
                 origin));
      return -1;
    }
    std::set<std::string> seen;
    size_t index = 0;
    for (const nlohmann::json& entry : doc) {
      // Counted before any check, so messages number the routes from 1.
      ++index;
      if (!entry.is_object()) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC routes file '%C': route %B is not an object\n"),
                   origin, index));
        return -1;
      }
      // The order fixes the indexes used below: values[0] is the method, 1 the dll, 2 the factory
      // and 3 the kind.
      static const char* const names[] = {"method", "dll", "factory", "kind"};
      const std::string* values[4];
      for (size_t i = 0; i < 4; ++i) {
        values[i] = string_member(entry, names[i]);
        if (values[i] == nullptr) {
          ACE_ERROR((LM_ERROR,
                     ACE_TEXT("(%t) %N:%l: JSON-RPC routes file '%C': route %B has no string member \"%C\"\n"),
                     origin, index, names[i]));
          return -1;
        }
      }
      const std::string& method = *values[0];
      JSON_RPC_Handler_Module::Kind kind;
      if (*values[3] == "thread") {
        kind = JSON_RPC_Handler_Module::KIND_THREAD_HANDLER;
      } else if (*values[3] == "params") {
        kind = JSON_RPC_Handler_Module::KIND_PARAMS_HANDLER_CREATOR;
      } else {
        ACE_ERROR((LM_ERROR,
                   ACE_TEXT("(%t) %N:%l: JSON-RPC routes file '%C': route %B has kind \"%C\", "
                            "not \"thread\" or \"params\"\n"),
                   origin, index, values[3]->c_str()));
        return -1;
      }
      if (!seen.insert(method).second) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC routes file '%C': method \"%C\" routed twice\n"),
                   origin, method.c_str()));
        return -1;
      }
      // Finds the module already listed for this pair, comparing the dll path as text. Routes
      // naming (x, F), (x, G) and (x, F) give two modules and the targets 0, 1, 0.
      size_t m = 0;
      while (m < modules.size() && (modules[m]->dll != *values[1] || modules[m]->factory != *values[2])) ++m;
      if (m == modules.size()) {
        std::unique_ptr<Module_Entry> me(new Module_Entry);
        me->dll = *values[1];
        me->factory = *values[2];
        me->kind = kind;
        modules.push_back(std::move(me));
      } else if (modules[m]->kind != kind) {
        ACE_ERROR((LM_ERROR,
                   ACE_TEXT("(%t) %N:%l: JSON-RPC routes file '%C': factory \"%C\" of '%C' named with "
                            "two kinds\n"),
                   origin, values[2]->c_str(), values[1]->c_str()));
        return -1;
      }
      methods.push_back(method);
      targets.push_back(m);
    }
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC routes file '%C' not read: %C\n"), origin, e.what()));
    return -1;
  }

  // Starts only when the whole document has passed, so a mistake in the last entry means no
  // library is opened.
  for (const std::unique_ptr<Module_Entry>& me : modules) {
    if (me->module.load(me->kind, me->dll.c_str(), me->factory.c_str()) != 0) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC routes file '%C': handler \"%C\" of '%C' not loaded\n"),
                 origin, me->factory.c_str(), me->dll.c_str()));
      return -1;  // modules unload as they go out of scope
    }
  }

  for (size_t i = 0; i < methods.size(); ++i) {
    JSON_RPC_Handler_Module& module = modules[targets[i]]->module;
    // The kind picks the add_route overload, since a module serves either a thread handler or a
    // params-handler creator.
    int rc = module.kind() == JSON_RPC_Handler_Module::KIND_THREAD_HANDLER
                 ? dispatcher.add_route(methods[i], module.thread_handler())
                 : dispatcher.add_route(methods[i], module.creator());
    if (rc != 0) {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("(%t) %N:%l: JSON-RPC routes file '%C': method \"%C\" not routed (already routed?)\n"),
                 origin, methods[i].c_str()));
      // Takes back only the routes added here: if the third method fails, the first two go. The
      // failing one is left alone, as it may belong to another owner. This must precede the
      // return, which destroys the modules the routes point into.
      for (size_t j = 0; j < i; ++j) dispatcher.remove_route(methods[j]);
      return -1;
    }
  }

  // Swapping cannot fail, so nothing can go wrong between the last route added and the object
  // counting as open.
  _methods.swap(methods);
  _modules.swap(modules);
  _dispatcher = &dispatcher;
  return 0;
}

int JSON_RPC_Routes::close() {
  if (_dispatcher == nullptr) return 0;
  for (const std::string& method : _methods) _dispatcher->remove_route(method);
  // Makes a second close(), such as the destructor's after an explicit one, return at once.
  _dispatcher = nullptr;
  _methods.clear();
  // Latest first, so a module loaded after another is gone before it.
  while (!_modules.empty()) _modules.pop_back();
  return 0;
}

bool JSON_RPC_Routes::is_open() const { return _dispatcher != nullptr; }

// Refers to the live list, which close() empties; copy it to keep the names longer.
const std::vector<std::string>& JSON_RPC_Routes::methods() const { return _methods; }

size_t JSON_RPC_Routes::module_count() const { return _modules.size(); }
