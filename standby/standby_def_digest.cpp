// The definition's digest: one definition of "the same definition" for
// every host that compares them.

#include "standby/standby_def.h"

#include "runtime/yajl_printer.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <exception>

std::string Standby_Def::digest() const
{
  try
    {
      YAJL_String_Printer printer;
      if (!write(printer))
        {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: cannot write its definition for a digest\n"), _id.c_str()));
          return std::string();
        }
      nlohmann::json doc = nlohmann::json::parse(printer.str(), nullptr, false);
      if (!doc.is_object())
        {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: its written definition does not read back for a digest\n"),
                     _id.c_str()));
          return std::string();
        }
      // Each host's own: whether it runs the standby, and when it read the
      // definition (a text without "creation_time" gets the reader's now).
      doc.erase("enabled");
      doc.erase("creation_time");
      // The same pair either way round: an exchange of source and target
      // (which moves the labels with the clusters, never a role) must not
      // part the two hosts of a pair, or a failover on a host cut off from
      // the other would leave them refusing each other once they meet.
      if (doc.contains("source") && doc.contains("target") && doc["source"].dump() > doc["target"].dump())
        std::swap(doc["source"], doc["target"]);
      const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
        {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: SHA-256 of its definition failed\n"), _id.c_str()));
          return std::string();
        }
      static const char hex[] = "0123456789abcdef";
      std::string out;
      out.reserve(2 * len);
      for (unsigned int i = 0; i < len; ++i)
        {
          out += hex[md[i] >> 4];
          out += hex[md[i] & 15];
        }
      return out;
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: no digest of its definition: %C\n"), _id.c_str(), e.what()));
      return std::string();
    }
}
