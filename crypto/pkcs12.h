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
// ClientCertificatePEM checks such a text as a client certificate: all
// CERTIFICATE blocks in order form the chain, the first is the client's; the
// first PRIVATE KEY block (PKCS#1, PKCS#8 or SEC 1) must belong to it. It
// gives the chain and the key in standard PEM (PKCS#8) for the transport.
//
// No temporary file is written; callers wipe the buffers they pass in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvora::crypto {

Result<std::string> DecodePKCS12(std::string_view der, const std::string& password);
Result<std::string> ClientCertificatePEM(std::string_view pemText);
// Whether the bytes are a PKCS#12 structure at all (no password needed):
// a container decrypted with the wrong clinic ID is not.
bool IsPKCS12(std::string_view der);

}  // namespace kelvora::crypto
