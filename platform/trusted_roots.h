// The system's trusted root certificates, for checking a server.
#pragma once

#include "base/error.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace kelvora::platform {

// Adds the system's trusted roots to `store`. SSL_CERT_FILE (and on POSIX
// SSL_CERT_DIR) wins where it is set. Otherwise POSIX takes OpenSSL's
// default paths (the system bundle) and Windows the certificates of the
// machine's and the user's "ROOT" store, so a clinic PC needs no CA file.
Error AddSystemRoots(x509_store_st* store);

}  // namespace kelvora::platform
