/*
 * Reads the single host id a peer certificate carries and checks the TLS files given by option.
 * peer_host_id walks the URI names, keeps those with the host scheme, insists on exactly one and
 * passes the rest of it through valid_host_id before handing it out. check_peer_tls_files opens
 * each file first and looks at the key's permission bits last. Nothing is kept between calls; a
 * failure is false plus a text for the caller.
 */
#include "host/peer_identity.h"

#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

const char PEER_URI_SCHEME[] = "standby-host:";

bool valid_host_id(const std::string& id)
{
  if (id.empty() || id.size() > 255)
    return false;
  // Bytes above 127 fail whether char is signed or not: as negative values they lie below the
  // blank, as positive ones above '~'. An embedded NUL fails too.
  for (char c : id)
    if (c <= ' ' || c > '~')
      return false;
  return true;
}

bool peer_host_id(X509* cert, std::string& host_id, std::string& why)
{
  if (cert == nullptr)
    {
      why = "no certificate";
      return false;
    }
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr)
    {
      why = "the certificate has no subjectAltName";
      return false;
    }
  // sizeof counts the closing NUL, so this is 14 - 1 = 13: "standby-host:a1" gives the id "a1".
  const size_t scheme = sizeof PEER_URI_SCHEME - 1;
  int found = 0;
  std::string id;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i)
    {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_URI)
        continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                             static_cast<size_t>(ASN1_STRING_length(uri)));
      if (text.compare(0, scheme, PEER_URI_SCHEME) != 0)
        continue;
      // Counts each match, so the same URI given twice is refused just like two different ones.
      ++found;
      id = text.substr(scheme);
    }
  GENERAL_NAMES_free(names);
  if (found == 0)
    {
      why = std::string("the certificate names no host (subjectAltName URI:") + PEER_URI_SCHEME + "<host id>)";
      return false;
    }
  if (found > 1)
    {
      why = "the certificate names " + std::to_string(found) + " hosts";
      return false;
    }
  if (!valid_host_id(id))
    {
      why = "the certificate's host id is empty or holds blanks or control characters";
      return false;
    }
  // Written on success only; after a false return host_id still holds what the caller put there.
  host_id = id;
  return true;
}

namespace {

bool readable(const char* option, const std::string& path, std::string& error)
{
  if (path.empty())
    {
      error = std::string(option) + " is empty";
      return false;
    }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    {
      error = std::string(option) + " " + path + ": " + std::strerror(errno);
      return false;
    }
  ::close(fd);
  return true;
}

}  // namespace

bool check_peer_tls_files(const std::string& ca, const std::string& cert, const std::string& key,
                          std::string& error)
{
  if (!readable("--peer-ca", ca, error) || !readable("--peer-cert", cert, error) ||
      !readable("--peer-key", key, error))
    return false;
  struct stat st;
  if (::stat(key.c_str(), &st) != 0)
    {
      error = "--peer-key " + key + ": " + std::strerror(errno);
      return false;
    }
  // The key is this host's identity to every peer: anyone who can read it
  // can act as this host.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
      char mode[8];
      // The mask drops the file type bits: a key with mode 0640 is refused for its group read bit
      // and shown as "0640".
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      error = "--peer-key " + key + " is open to its group or others (mode " + mode +
              "): it must be readable by its owner only (chmod 600)";
      return false;
    }
  return true;
}
