#include "platform/trusted_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace kelvora::platform {

Error AddSystemRoots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) {
    ERR_clear_error();
    return Error::Plain("TLSError", "tls: cannot load the system's trusted root certificates");
  }
  return {};
}

}  // namespace kelvora::platform
