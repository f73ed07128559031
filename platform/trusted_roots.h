// The system's trusted root certificates, for checking a server.
#pragma once

#include <string>

#include "base/error.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace kelvora::platform {

// Adds the system's trusted roots to `store`. SSL_CERT_FILE (and on POSIX
// SSL_CERT_DIR) wins where it is set. Otherwise POSIX takes OpenSSL's
// default paths (the system bundle) and Windows the certificates of the
// machine's and the user's "ROOT" store, so a clinic PC needs no CA file.
Error AddSystemRoots(x509_store_st* store);

// Where the trusted roots come from and how many load, for a report:
// "SSL_CERT_FILE /etc/clinic/ca.pem: 3 certificates", "the Windows ROOT
// store (machine and user): 52 certificates". An error when that source is
// missing or gives no certificate (the agent could then trust no server).
Result<std::string> DescribeTrustedRoots();

}  // namespace kelvora::platform
