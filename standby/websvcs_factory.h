#ifndef STANDBY_WEBSVCS_FACTORY_H
#define STANDBY_WEBSVCS_FACTORY_H

#include "jsonrpc/json_rpc_handler.h"

#include <cerrno>
#include <exception>
#include <new>

// The body of a handler factory: stores the gobbler, makes a T and reports
// a failure as ENOMEM. A constructor that throws is caught here too, since
// new (std::nothrow) covers only the allocation.
template <class T>
T* make_websvcs_object(JSON_RPC_Handler_Exterminator* gobbler, JSON_RPC_Handler_Exterminator gobble)
{
  if (gobbler != nullptr)
    *gobbler = gobble;
  T* made = nullptr;
  try
    {
      made = new (std::nothrow) T;
    }
  catch (const std::exception&)
    {
      made = nullptr;
    }
  if (made == nullptr)
    errno = ENOMEM;
  return made;
}

#endif
