#ifndef HOST_PEER_IDENTITY_H
#define HOST_PEER_IDENTITY_H

// Who a peer certificate names, and the files of this host's own peer
// identity. A peer host's id is a subjectAltName URI of its certificate:
//   URI:standby-host:<host id>
// exactly one such URI per certificate (two would make the holder two
// hosts at once). Other names (DNS, IP) may stand beside it for the TLS
// host name check of the peer's URL.

#include <openssl/ossl_typ.h>

#include <string>

extern const char PEER_URI_SCHEME[];   // "standby-host:"

// The host id cert names; false with why (no such URI, two of them, an
// empty or unprintable id).
bool peer_host_id(X509* cert, std::string& host_id, std::string& why);

// A host id fit for a peers file or a certificate: 1 to 255 printable
// ASCII characters other than blanks.
bool valid_host_id(const std::string& id);

// The files of --peer-ca, --peer-cert and --peer-key: each readable, the
// key readable by its owner only (no group or other permission bits).
// false with a message naming the option.
bool check_peer_tls_files(const std::string& ca, const std::string& cert, const std::string& key,
                          std::string& error);

#endif
