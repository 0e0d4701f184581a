#ifndef JSONRPC_JSON_RPC_HANDLER_H
#define JSONRPC_JSON_RPC_HANDLER_H

#include "jsonrpc/jsonrpc_export.h"
#include "jsonrpc/json_rpc_channel.h"
#include "jsonrpc/json_rpc_object.h"

#include <cstddef>
#include <memory>

class YAJL_Handler;

// Destroy function a handler factory stores for its instance.
typedef void (*JSON_RPC_Handler_Exterminator)(void*);

// Base of the handlers the web services load by factory name. Factories are
// unmangled pairs exported by the handler's library:
//   extern "C" JSON_RPC_Handler* _make_<Class>(JSON_RPC_Handler_Exterminator* gobbler);
//   extern "C" void _gobble_<Class>(void* instance);
// (a params-handler creator's maker returns JSON_RPC_Params_Handler_Creator*).
// The maker stores the gobbler in *gobbler when gobbler is not null and
// returns a new instance, or null with errno ENOMEM.
class JSONRPC_EXPORT JSON_RPC_Handler {
public:
  JSON_RPC_Handler();
  JSON_RPC_Handler(const JSON_RPC_Handler&) = delete;
  JSON_RPC_Handler& operator=(const JSON_RPC_Handler&) = delete;
  virtual ~JSON_RPC_Handler();

  virtual int init(int argc, char** argv);  // 0
  virtual int fini();                       // 0
};

// A handler whose calls run on its own pool of worker threads, several at
// once, so that handle_object_i may block. The pool starts with the first call.
// Call fini() before destroying an instance that may still have calls running
// (the handler loader does): workers call the derived class's hook.
class JSONRPC_EXPORT JSON_RPC_Thread_Handler : public JSON_RPC_Handler {
public:
  static const size_t DEFAULT_THREADS = 4;

  explicit JSON_RPC_Thread_Handler(size_t threads = DEFAULT_THREADS);
  ~JSON_RPC_Thread_Handler() override;  // stops the pool like fini()

  // Options: "-t <n>" sets the number of worker threads (before the first call).
  int init(int argc, char** argv) override;
  // Takes no more calls, lets the queued ones run, joins the workers. 0.
  int fini() override;

  // Queues the call for a worker, which makes a strong channel from the weak
  // one (null when the requester has gone), runs handle_object_i and then
  // tells the channel end_request(). 0 when queued; -1 when the handler is
  // finished or no worker could be started (the call is then not run).
  int handle_object(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var obj);

  size_t threads() const;

  // True for a handler whose handle_at_once takes every call (it never
  // blocks): a host may then parse a text of its calls on a thread that
  // must not wait, such as a connection's I/O thread. Default false.
  virtual bool answers_at_once() const;

protected:
  // Returns 0, the send result, or -1 on failure. Must not throw (what it
  // throws is logged and dropped).
  virtual int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) = 0;

  // Called by handle_object on the dispatching thread before the call is
  // queued. A handler that can take the call without blocking (answer it,
  // or keep it to answer later from a thread of its own) does so and
  // returns true: the call then never takes a worker, and the handler
  // tells the channel end_request() once it has answered (or dropped) the
  // call. Must not throw. Default: false, the call goes to a worker.
  virtual bool handle_at_once(const JSON_RPC_Channel_ptr& channel, const JSON_RPC_Object_var& obj);

private:
  class Pool;
  std::unique_ptr<Pool> _pool;  // queue, workers and their lock
};

// Makes, per call, a YAJL_Handler that receives the call's "params" as parse
// events while the text streams in. The framework destroys that handler at
// the end of the call in every case (also when a handler event returned
// false or the text broke off), so a handler may answer from its destructor.
// The request it is given has its method; its id and type are final by the
// time the handler is destroyed (type TYPE_NONE when the call turned out not
// to be a valid JSON-RPC call or its text broke off).
class JSONRPC_EXPORT JSON_RPC_Params_Handler_Creator {
public:
  JSON_RPC_Params_Handler_Creator();
  JSON_RPC_Params_Handler_Creator(const JSON_RPC_Params_Handler_Creator&) = delete;
  JSON_RPC_Params_Handler_Creator& operator=(const JSON_RPC_Params_Handler_Creator&) = delete;
  virtual ~JSON_RPC_Params_Handler_Creator();

  virtual int init(int argc, char** argv);  // 0
  virtual int fini();                       // 0

  // A new handler owned by the caller (deleted through its virtual
  // destructor); null with errno ENOMEM.
  virtual YAJL_Handler* create(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var request) = 0;
};

#endif
