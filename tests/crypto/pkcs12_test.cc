#include "crypto/pkcs12.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "http/client.h"
#include "tests/support/test_support.h"

namespace kelvora::crypto {
namespace {

using kelvora::testing::ReadText;
using kelvora::testing::SharedPKI;
using kelvora::testing::Shell;
using kelvora::testing::TempDir;

// The file's bytes; frees the structure.
std::string derOf(PKCS12* p12) {
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len > 0 ? len : 0));
  OPENSSL_free(der);
  PKCS12_free(p12);
  return out;
}

// A PKCS#12 file whose first certificate bag is the CA's, built bag by bag.
std::string caFirstPKCS12(const std::string& pass) {
  const auto& pki = SharedPKI();
  auto readCert = [](const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return x;
  };
  X509* ca = readCert(pki.caPem);
  X509* client = readCert(pki.clientPem);
  FILE* kf = std::fopen(pki.clientKey.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  PKCS12_add_cert(&bags, ca);
  PKCS12_add_cert(&bags, client);
  STACK_OF(PKCS7)* safes = nullptr;
  PKCS12_add_safe(&safes, bags, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, pass.c_str());
  STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
  PKCS12_add_key(&keyBags, key, 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, pass.c_str());
  PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  PKCS12_set_mac(p12, pass.c_str(), -1, nullptr, 0, 2048, EVP_sha1());
  std::string out = derOf(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  X509_free(ca);
  X509_free(client);
  EVP_PKEY_free(key);
  return out;
}

// A file with `keys` shrouded copies of the client's key, each derived with
// `iter` iterations, and a MAC of one iteration.
std::string manyDerivations(const std::string& pass, int keys, int iter) {
  FILE* kf = std::fopen(SharedPKI().clientKey.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  for (int i = 0; i < keys; ++i) {
    PKCS12_add_key(&bags, key, 0, iter, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, pass.c_str());
  }
  STACK_OF(PKCS7)* safes = nullptr;
  PKCS12_add_safe(&safes, bags, -1, 0, nullptr);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  PKCS12_set_mac(p12, pass.c_str(), -1, nullptr, 0, 1, EVP_sha1());
  std::string out = derOf(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  EVP_PKEY_free(key);
  return out;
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

// The files of the table, made by the openssl command (on Windows before the
// tests, by tools/mingw/run-tests.sh).
std::string tableFolder(const TempDir& dir) {
#ifdef _WIN32
  (void)dir;
  return SharedPKI().dir + "/pkcs12";
#else
  Shell(std::string(KELVORA_SOURCE_DIR) + "/tests/crypto/make-pkcs12-table.sh " + SharedPKI().dir + " " + dir.str());
  return dir.str();
#endif
}

TEST(PKCS12, Table) {
  TempDir dir;
  const std::string d = tableFolder(dir);
  struct Case {
    std::string name;
    std::string file;  // in the table folder; "" for one built here
    std::string password;
    std::string wantError;  // start of the message; empty for success
  } cases[] = {
      {"des3", "des3", "pw", ""},
      {"rc2", "rc2", "pw", ""},
      {"aes", "aes", "pw", ""},
      {"ec", "ec", "pw", ""},
      {"chain", "chain", "pw", ""},
      {"nonascii", "nonascii", "パスワード", ""},
      {"wrongpw", "rc2", "other", "pkcs12: MAC verification failed"},
      {"nokey", "nokey", "pw", "tls: failed to find any PEM data in key input"},
      {"damaged", "aes", "pw", "pkcs12: cannot parse data"},
      {"cafirst", "", "pw", "tls: private key does not match public key"},
      // Refused before any derivation runs.
      {"maciter", "maciter", "pw", "pkcs12: the MAC asks for 1000001 iterations, more than 1000000"},
      {"safeiter", "safeiter", "pw", "pkcs12: the encrypted safe asks for 1000001 iterations, more than 1000000"},
  };
  for (const auto& c : cases) {
    std::string der;
    if (c.file.empty()) {
      der = caFirstPKCS12(c.password);
    } else {
      der = ReadText(d + "/" + c.file + ".p12");
      ASSERT_FALSE(der.empty()) << c.name;
      if (c.name == "damaged") der.resize(der.size() / 2);
    }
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
