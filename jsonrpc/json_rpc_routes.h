#ifndef JSONRPC_JSON_RPC_ROUTES_H
#define JSONRPC_JSON_RPC_ROUTES_H

#include "jsonrpc/jsonrpc_export.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class JSON_RPC_Dispatcher;
class JSON_RPC_Handler_Module;

// The method routes a host serves, read from a routes file
//   [ { "method": "a.b", "dll": "/path/libx.so", "factory": "Class",
//       "kind": "thread" | "params" }, ... ]
// ("factory" is the name without "_make_"; other members are ignored).
// Each (dll, factory) pair is loaded once as a JSON_RPC_Handler_Module and
// shared by every method naming it; its "kind" must then agree.
//
// open() is all or nothing: a file that cannot be read, is not such an
// array, has an entry lacking a member or with an unknown kind, names a
// method twice, names a method the dispatcher already routes, or names a
// module that does not load, is logged at LM_ERROR and leaves nothing
// routed or loaded.
//
// close() removes the routes and then unloads the modules. The dispatcher
// does not own its handlers: call close() only once no session of that
// dispatcher is parsing or waiting for a reply, and before the dispatcher
// is destroyed. Used by one thread at a time.
class JSONRPC_EXPORT JSON_RPC_Routes {
public:
  JSON_RPC_Routes();
  JSON_RPC_Routes(const JSON_RPC_Routes&) = delete;
  JSON_RPC_Routes& operator=(const JSON_RPC_Routes&) = delete;
  ~JSON_RPC_Routes();  // close()

  // Reads the routes file at path and adds its routes to dispatcher.
  // 0; -1 (logged, nothing kept) as above, or when already open.
  int open(const char* path, JSON_RPC_Dispatcher& dispatcher);
  // The same from the text of a routes file; origin names it in the log.
  int open_text(const std::string& text, JSON_RPC_Dispatcher& dispatcher,
                const char* origin = "routes text");

  // Removes the routes from the dispatcher, then unloads the modules. 0
  // (also when not open).
  int close();

  bool is_open() const;
  // The methods routed, in file order.
  const std::vector<std::string>& methods() const;
  // Number of modules loaded (distinct (dll, factory) pairs).
  size_t module_count() const;

private:
  struct Module_Entry;

  JSON_RPC_Dispatcher* _dispatcher;  // null unless open
  std::vector<std::string> _methods;
  std::vector<std::unique_ptr<Module_Entry>> _modules;
};

#endif
