/*
 * Loads OpenSSL's default roots into a store, and separately describes where they come from. The
 * description does not look into the caller's store: it goes through the environment variables and
 * OpenSSL's built-in paths itself and counts a bundle by loading it into a store of its own.
 */
#include "platform/trusted_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/owned.h"

namespace kelvora::platform {

Error AddSystemRoots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) {
    // OpenSSL keeps errors in a queue per thread; entries left there could be taken for the
    // failure of a later call.
    ERR_clear_error();
    return Error::Plain("TLSError", "tls: cannot load the system's trusted root certificates");
  }
  return {};
}

namespace {

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The certificates a bundle file holds; -1 when it cannot be read.
int countFile(const std::string& path) {
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), path.c_str()) != 1) {
    ERR_clear_error();
    return -1;
  }
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()));
}

std::string certificates(int n) { return std::to_string(n) + (n == 1 ? " certificate" : " certificates"); }

}  // namespace

Result<std::string> DescribeTrustedRoots() {
  auto fail = [](std::string why) { return std::unexpected(Error::Plain("TLSError", std::move(why))); };
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) {
    const int n = countFile(f);
    if (n <= 0)
      return fail(std::string("SSL_CERT_FILE ") + f + ": " + (n < 0 ? "cannot be read" : "holds no certificate"));
    return std::string("SSL_CERT_FILE ") + f + ": " + certificates(n);
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) {
    // A folder is only checked to exist and gets no count, since OpenSSL looks up certificates in
    // it by name hash when it needs them.
    if (!isDir(d)) return fail(std::string("SSL_CERT_DIR ") + d + ": not a folder");
    return std::string("SSL_CERT_DIR ") + d;
  }
  const std::string file = X509_get_default_cert_file();
  const std::string dir = X509_get_default_cert_dir();
  // A bundle that is unreadable or empty is no error yet; the folder may still serve.
  if (const int n = countFile(file); n > 0) return "the system bundle " + file + ": " + certificates(n);
  if (isDir(dir)) return "the system folder " + dir;
  return fail("no system trusted roots: neither " + file + " nor " + dir + " (is ca-certificates installed?)");
}

}  // namespace kelvora::platform
