#include "crypto/pkcs12.h"

#include <gtest/gtest.h>

#include "http/client.h"
#include "tests/support/certs.h"
#include "tests/support/test_support.h"

namespace kelvora::crypto {
namespace {

using kelvora::testing::BuildP12;
using kelvora::testing::CertAndKey;
using kelvora::testing::MakeClientCert;
using kelvora::testing::P12Cipher;
using kelvora::testing::P12Parts;
using kelvora::testing::ReadText;
using kelvora::testing::SharedPKI;

const std::string& client() {
  static const std::string pem = ReadText(SharedPKI().clientPem);
  return pem;
}
const std::string& clientKey() {
  static const std::string pem = ReadText(SharedPKI().clientKey);
  return pem;
}

// A file with `keys` shrouded copies of the client's key, each derived with
// `iter` iterations, and a MAC of one iteration.
std::string manyDerivations(const std::string& pass, int keys, int iter) {
  P12Parts p;
  p.keyPem = clientKey();
  p.keyCopies = keys;
  p.password = pass;
  p.iterations = iter;
  p.macIterations = 1;
  return BuildP12(p);
}

// Many derivations, each within the bound, are bounded together: refused
// before the first one runs.
TEST(PKCS12, DerivationsAreBoundedInAll) {
  auto refused = DecodePKCS12(manyDerivations("pw", 4, 800'000), "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "pkcs12: the file's derivations ask for more than 3000000 iterations in all");
  auto taken = DecodePKCS12(manyDerivations("pw", 2, 1000), "pw");
  ASSERT_TRUE(taken) << taken.error().Message();
}

TEST(PKCS12, Table) {
  // The files as the tools in use write them: the legacy scheme (-legacy of
  // the openssl command: certificates under RC2-40), 3DES throughout, and
  // OpenSSL 3's default (AES-256 under PBES2, a SHA-256 MAC).
  P12Parts des3{{client()}, clientKey()};
  P12Parts rc2 = des3;
  rc2.certCipher = P12Cipher::Rc2_40;
  P12Parts aes = des3;
  aes.certCipher = aes.keyCipher = P12Cipher::Aes256;
  aes.macSha256 = true;
  const CertAndKey ecMade = MakeClientCert(SharedPKI(), "ec-clinic", 2 * 86400L);
  P12Parts ec{{ecMade.certPem}, ecMade.keyPem};
  P12Parts chain = rc2;
  chain.certPems.push_back(ReadText(SharedPKI().caPem));
  P12Parts nonascii = rc2;
  nonascii.password = "パスワード";
  P12Parts nokey = rc2;
  nokey.keyPem.clear();
  // A first certificate bag that is the CA's, not the key's.
  P12Parts caFirst = des3;
  caFirst.certPems.insert(caFirst.certPems.begin(), ReadText(SharedPKI().caPem));
  // Key derivations past the bound of iterations (the MAC's; the safes' alone).
  P12Parts maciter = des3;
  maciter.iterations = maciter.macIterations = 1'000'001;
  P12Parts safeiter = des3;
  safeiter.iterations = 1'000'001;
  safeiter.macIterations = 1;
  struct Case {
    std::string name;
    const P12Parts& parts;
    std::string password;
    std::string wantError;  // start of the message; empty for success
  } cases[] = {
      {"des3", des3, "pw", ""},
      {"rc2", rc2, "pw", ""},
      {"aes", aes, "pw", ""},
      {"ec", ec, "pw", ""},
      {"chain", chain, "pw", ""},
      {"nonascii", nonascii, "パスワード", ""},
      {"wrongpw", rc2, "other", "pkcs12: MAC verification failed"},
      {"nokey", nokey, "pw", "tls: failed to find any PEM data in key input"},
      {"damaged", aes, "pw", "pkcs12: cannot parse data"},
      {"cafirst", caFirst, "pw", "tls: private key does not match public key"},
      // Refused before any derivation runs.
      {"maciter", maciter, "pw", "pkcs12: the MAC asks for 1000001 iterations, more than 1000000"},
      {"safeiter", safeiter, "pw", "pkcs12: the encrypted safe asks for 1000001 iterations, more than 1000000"},
  };
  for (const auto& c : cases) {
    std::string der = BuildP12(c.parts);
    ASSERT_FALSE(der.empty()) << c.name;
    if (c.name == "damaged") der.resize(der.size() / 2);
    auto pem = DecodePKCS12(der, c.password);
    auto client = pem ? ClientIdentity(*pem) : Result<std::shared_ptr<const Identity>>(std::unexpected(pem.error()));
    if (c.wantError.empty()) {
      ASSERT_TRUE(client.has_value()) << c.name << ": " << client.error().Message();
      EXPECT_TRUE(http::ServiceClient::WithIdentity(*client)->HasClientCertificate()) << c.name;
      // The decoded text: certificates in bag order, the key in its traditional form.
      EXPECT_EQ(pem->find("-----BEGIN CERTIFICATE-----"), 0u) << c.name;
      EXPECT_NE(pem->find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << c.name;
    } else {
      ASSERT_FALSE(client.has_value()) << c.name;
      EXPECT_EQ(client.error().Message().rfind(c.wantError, 0), 0u) << c.name << ": " << client.error().Message();
    }
  }
}

}  // namespace
}  // namespace kelvora::crypto
