// PKCS#12 files for the tests, all made one way (BuildP12, with OpenSSL in
// this process), and client certificates with a chosen validity signed by
// the shared test CA.
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace kelvora::testing {

// How a safe or a key is protected: not at all (a plain safe), RC2-40 or
// 3DES (the PKCS#12 schemes older tools write), AES-256-CBC (PBES2, what
// OpenSSL 3 writes by default).
enum class P12Cipher { None, Rc2_40, Des3, Aes256 };

// What a PKCS#12 file holds, in this order: one encrypted safe of the
// certificates (when there are any), then one plain safe of the key's
// shrouded copies (when there is a key), and a MAC over both.
struct P12Parts {
  std::vector<std::string> certPems;  // PEM texts, in bag order
  std::string keyPem;                 // PEM text; "" for none
  int keyCopies = 1;
  std::string password = "pw";
  P12Cipher certCipher = P12Cipher::Des3;
  P12Cipher keyCipher = P12Cipher::Des3;
  int iterations = 2048;  // of every safe's and key's derivation
  int macIterations = 2048;
  bool macSha256 = false;  // else SHA-1
};
// The file's DER bytes ("" and a test failure when OpenSSL refuses).
std::string BuildP12(const P12Parts& parts);

// A new client certificate with subject /CN=`cn` and its key (P-256) as PEM
// texts, signed by the CA of `pki`, valid from three days ago until
// `validSeconds` from now (negative: already ended).
struct CertAndKey {
  std::string certPem, keyPem;
};
CertAndKey MakeClientCert(const TestPKI& pki, const std::string& cn, long validSeconds);

// A PKCS#12 file (DER bytes) of a new MakeClientCert under `password`.
std::string MakeClientP12(const TestPKI& pki, const std::string& cn, long validSeconds, const std::string& password);

// The shared client certificate and key of `pki` as a PKCS#12 file in the
// legacy scheme (certificates under RC2-40, the key under 3DES), as older
// tools write it, under `password`.
std::string LegacyClientP12(const TestPKI& pki, const std::string& password);

}  // namespace kelvora::testing
