// A newer epoch heard from a peer host: the base only says so, loudly; the
// fence itself is the plug-in's (newer_epoch_i).

#include "standby/standby.h"

#include "contracts/error_id.h"
#include "standby/standby_upstream_helpers.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <exception>

namespace {

// Beside 19 (failed action) and 20 (old primary not fenced): a monitor
// tells them apart by code.
const ACE_UINT64 ALERT_NEWER_EPOCH = 21;

}  // namespace

void Standby::newer_epoch(uint64_t theirs, uint64_t ours, const std::string& peer_host)
{
  try
    {
      newer_epoch_i(theirs, ours, peer_host);
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: its newer-epoch hook failed: %C\n"), def_id().c_str(), e.what()));
    }
  catch (...)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: its newer-epoch hook failed\n"), def_id().c_str()));
    }
}

void Standby::newer_epoch_i(uint64_t theirs, uint64_t ours, const std::string& peer_host)
{
  const std::string reason = "host " + peer_host + " knows epoch " + std::to_string(theirs) + ", this host has " +
                             std::to_string(ours) + " while its resource is Primary here: the roles changed "
                             "there since, and this primary must not be written";
  ACE_ERROR((LM_CRITICAL, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), reason.c_str()));
  const nlohmann::json detail = {{"reason", reason}, {"peer", peer_host}, {"epoch", theirs}, {"local_epoch", ours},
                                 {"must_not_be_written", true}};
  write_standby_alert(this, Error_ID::LV_CRITICAL, ALERT_NEWER_EPOCH, Error_ID::FLAG_COMMON, detail,
                      Error_ID::FL_STANDBY);
}
