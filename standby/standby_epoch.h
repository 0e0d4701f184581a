#ifndef STANDBY_STANDBY_EPOCH_H
#define STANDBY_STANDBY_EPOCH_H

#include "standby/standby_export.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// The fencing token of each standby as this host knows it: a number that
// every role change on this host raises and that peer calls carry, so that
// a host acting on what it learnt before a role change is refused. Kept in
// "/var/opt/marvane/orvest/$COMPONENT/epoch/<id>" ({"epoch": N}), replaced
// atomically (temporary file, fsync, rename, fsync of the directory), and
// kept after a removal, so that an id submitted again never goes back to
// an epoch a peer has seen. A standby never raised has epoch 0.
class STANDBY_EXPORT Standby_Epochs {
public:
  static const char* const DIR;   // "/var/opt/marvane/orvest/$COMPONENT/epoch"

  static Standby_Epochs* instance();

  // The epoch of id: the file's, read once; 0 when there is none. A file
  // that cannot be read gives false with why (and is never taken for 0).
  bool get(const std::string& id, uint64_t& epoch, std::string& why);
  // One more than now, on disk before it is known here; false with why
  // (nothing changed) when it cannot be stored.
  bool raise(const std::string& id, uint64_t& epoch, std::string& why);
  // A peer knows id at epoch n while no side here is Primary: this host
  // takes it (the larger of n and its own, on disk before it is known
  // here); epoch is the one kept. false with why when it cannot be stored.
  bool adopt(const std::string& id, uint64_t n, uint64_t& epoch, std::string& why);

  // Tests: forget what was read (a restart reads the files again).
  void forget();

private:
  bool load_i(const std::string& id, uint64_t& epoch, std::string& why);
  bool store_i(const std::string& id, uint64_t epoch, std::string& why);

  // A leaf lock, held across a store's file writes so that raises of one
  // id never pass each other.
  std::mutex _lock;
  std::map<std::string, uint64_t> _known;
};

#endif
