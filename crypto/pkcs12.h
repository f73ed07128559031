// PKCS#12 decoding and client-certificate checks, in memory only.
//
// DecodePKCS12 turns PKCS#12 bytes into PEM blocks in bag order: one
// CERTIFICATE block per certificate bag and one PRIVATE KEY block per
// shrouded key bag (PKCS#1 for RSA, SEC 1 for EC, as those keys are
// traditionally kept). Plain and encrypted safes are read, including the
// legacy RC2-40 and 3DES schemes (OpenSSL's legacy provider is loaded by the
// program itself) and PBES2/AES. The password is UTF-8 text, turned into the
// BMP form the format uses, so non-ASCII passwords work.
//
// ClientIdentity checks such a text as a client certificate: all CERTIFICATE
// blocks in order form the chain, the first is the client's; the first
// PRIVATE KEY block (PKCS#1, PKCS#8 or SEC 1) must belong to it. It gives the
// parsed objects, which the HTTPS client uses as they are.
//
// No temporary file is written; callers wipe the buffers they pass in.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvora::crypto {

// The most iterations a key derivation (the MAC's, an encrypted safe's, a
// shrouded key's) may ask for: more is refused before any derivation runs,
// so a crafted file cannot hold the caller for minutes. Exporters stay far
// below: OpenSSL 2048, Windows 2000 to 10000, Java's keytool 10000, NSS up
// to 600000.
inline constexpr long kMaxPKCS12Iterations = 1'000'000;
// The most iterations all of a file's derivations may ask for together: a
// file of many derivations, each within the bound, must not cost seconds
// either. A real file has three (the MAC, a safe, a key).
inline constexpr long long kMaxPKCS12TotalIterations = 3'000'000;

Result<std::string> DecodePKCS12(std::string_view der, const std::string& password);
// A client's certificate, the certificates after it and its private key,
// parsed once; read-only once made, freed with the last reference.
struct Identity {
  X509* cert = nullptr;
  STACK_OF(X509) * chain = nullptr;  // without the client's own certificate
  EVP_PKEY* key = nullptr;
  Identity() = default;
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
};
Result<std::shared_ptr<const Identity>> ClientIdentity(std::string_view pemText);
// What support staff need to know of a client certificate.
struct CertificateFacts {
  std::string subject;  // one line, "/CN=..." form
  std::string issuer;
  std::int64_t notAfter = 0;  // seconds since 1970 (UTC)
  bool keyMatches = false;    // the private key belongs to the certificate
};
CertificateFacts Describe(const Identity& id);
// "2027-01-10" for a time in seconds since 1970 (UTC).
std::string UtcDate(std::int64_t t);

// Whether the bytes are a PKCS#12 structure at all (no password needed):
// a container decrypted with the wrong clinic ID is not.
bool IsPKCS12(std::string_view der);

}  // namespace kelvora::crypto
