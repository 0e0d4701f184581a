/*
 * Spells call outcomes as text and holds the process-wide peer client in an atomic pointer, so
 * threads can read it without a lock.
 */
#include "contracts/peer_calls.h"

#include <atomic>

namespace {

std::atomic<Peer_Calls*> current{nullptr};

}  // namespace

const char* Peer_Call_Result::outcome_name(Outcome outcome)
{
  switch (outcome)
    {
    case PEER_ANSWERED: return "answered";
    case PEER_ERROR: return "error";
    case PEER_UNREACHABLE: return "unreachable";
    case PEER_IN_DOUBT: return "in doubt";
    case PEER_UNKNOWN: return "unknown peer";
    }
  return "unknown";
}

Peer_Calls::~Peer_Calls() = default;

Peer_Calls* Peer_Calls::instance()
{
  return current.load();
}

void Peer_Calls::instance(Peer_Calls* calls)
{
  // Only the pointer is replaced; the previous client is not deleted, so its lifetime stays with
  // whoever set it.
  current.store(calls);
}
