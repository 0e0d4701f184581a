#ifndef JSONRPC_JSON_RPC_LOADER_H
#define JSONRPC_JSON_RPC_LOADER_H

#include "jsonrpc/jsonrpc_export.h"
#include "jsonrpc/json_rpc_handler.h"

#include <ace/DLL.h>

#include <string>

typedef JSON_RPC_Handler* (*JSON_RPC_Handler_Maker)(JSON_RPC_Handler_Exterminator*);
typedef JSON_RPC_Params_Handler_Creator* (*JSON_RPC_Params_Handler_Creator_Maker)(JSON_RPC_Handler_Exterminator*);

// A handler (or params-handler creator) made by the factory "_make_<name>" of
// a shared library, with the library kept open for as long as the instance
// lives.
class JSONRPC_EXPORT JSON_RPC_Handler_Module {
public:
  enum Kind { KIND_THREAD_HANDLER = 0, KIND_PARAMS_HANDLER_CREATOR = 1 };

  JSON_RPC_Handler_Module();
  JSON_RPC_Handler_Module(const JSON_RPC_Handler_Module&) = delete;
  JSON_RPC_Handler_Module& operator=(const JSON_RPC_Handler_Module&) = delete;
  ~JSON_RPC_Handler_Module();  // unload()

  // Opens dll, calls "_make_<name>" and init(argc, argv) on the instance.
  // 0; -1 (logged, nothing kept) when the library or factory is missing, the
  // factory returns null or the wrong kind, or init fails.
  int load(Kind kind, const char* dll, const char* name, int argc = 0, char** argv = nullptr);

  // A thread handler gets fini() and then its gobbler; a creator only its
  // gobbler (which calls fini). Without a gobbler the instance is deleted.
  // Then the library is closed. 0 (also when nothing is loaded).
  int unload();

  bool loaded() const;
  Kind kind() const;
  const std::string& name() const;
  JSON_RPC_Thread_Handler* thread_handler() const;         // null unless KIND_THREAD_HANDLER
  JSON_RPC_Params_Handler_Creator* creator() const;        // null unless KIND_PARAMS_HANDLER_CREATOR

private:
  Kind _kind;
  std::string _name;
  JSON_RPC_Handler* _handler;
  JSON_RPC_Params_Handler_Creator* _creator;
  JSON_RPC_Handler_Exterminator _gobbler;
  ACE_DLL _dll;  // closed after the instance is gone
};

#endif
