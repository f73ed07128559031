// Client certificates with a chosen validity, made in-process with OpenSSL
// and signed by the shared test CA, for tests of expiry.
#pragma once

#include <string>

#include "tests/support/test_support.h"

namespace kelvora::testing {

// A PKCS#12 file (DER bytes) holding a new key and its certificate with
// subject /CN=`cn`, signed by the CA of `pki`, valid from three days ago
// until `validSeconds` from now (negative: already ended), under `password`.
std::string MakeClientP12(const TestPKI& pki, const std::string& cn, long validSeconds, const std::string& password);

// The shared client certificate and key of `pki` as a PKCS#12 file in the
// legacy scheme (certificates under RC2-40, the key under 3DES), as older
// tools write it, under `password`.
std::string LegacyClientP12(const TestPKI& pki, const std::string& password);

}  // namespace kelvora::testing
