#ifndef JSONRPC_JSONRPC_EXPORT_H
#define JSONRPC_JSONRPC_EXPORT_H

// The JSON-RPC framework is built with hidden visibility: only what carries
// this macro is visible to the module, the host and the tests.
#define JSONRPC_EXPORT __attribute__((visibility("default")))

#endif
