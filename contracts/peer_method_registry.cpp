/*
 * Builds peer method answers and holds the process-wide registry pointer, swapped atomically but
 * not owned: nothing here deletes it.
 */
#include "contracts/peer_method_registry.h"

#include <atomic>

namespace {

std::atomic<Peer_Method_Registry*> current{nullptr};

}  // namespace

Peer_Method_Answer Peer_Method_Answer::answer(nlohmann::json result)
{
  Peer_Method_Answer a;
  a.result = std::move(result);
  return a;
}

Peer_Method_Answer Peer_Method_Answer::refuse(int code, std::string reason)
{
  Peer_Method_Answer a;
  a.ok = false;
  a.code = code;
  a.reason = std::move(reason);
  return a;
}

Peer_Method_Registry::~Peer_Method_Registry() = default;

Peer_Method_Registry* Peer_Method_Registry::instance()
{
  return current.load();
}

void Peer_Method_Registry::instance(Peer_Method_Registry* registry)
{
  // Waits for no one: a thread that loaded the old pointer may still use it, so that registry must
  // outlive such use.
  current.store(registry);
}
