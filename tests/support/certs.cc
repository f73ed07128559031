/*
 * Makes PKCS#12 files and client certificates in memory with OpenSSL. BuildP12 turns PEM texts
 * into bags, bags into safes and safes into one file with a MAC; the two helpers that return a
 * client file only fill in its P12Parts. MakeClientCert signs a fresh key with the CA read from
 * the test PKI's directory. Failures that are checked are recorded as test failures and give an
 * empty result.
 */
#include "tests/support/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <memory>

#include "base/owned.h"

namespace kelvora::testing {
namespace {

using X509Ptr = Owned<X509, X509_free>;
using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = Owned<BIO, BIO_free_all>;
using P12Ptr = Owned<PKCS12, PKCS12_free>;

// Owns a stack that PKCS12_add_cert or PKCS12_add_key creates on first use, so null means nothing
// was added. Packing the bags into a safe does not take them over, which is why they are still
// freed here.
struct Bags {
  STACK_OF(PKCS12_SAFEBAG) * bags = nullptr;
  ~Bags() { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};
struct Safes {
  STACK_OF(PKCS7) * safes = nullptr;
  ~Safes() { sk_PKCS7_pop_free(safes, PKCS7_free); }
};

// The BIO reads the string's own bytes without copying, so the text must outlive it.
BioPtr memoryOf(const std::string& text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

X509Ptr certOf(const std::string& pem) {
  BioPtr bio = memoryOf(pem);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

KeyPtr keyOf(const std::string& pem) {
  BioPtr bio = memoryOf(pem);
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Runs a PEM writer against a memory BIO and copies the bytes out, since data points into the BIO
// and dies with it. If nothing was written, the result is empty.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  write(bio.get(), object);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n > 0 ? n : 0));
}

// The NID PKCS12_add_safe and PKCS12_add_key take for `c` (-1: a plain safe).
int nidOf(P12Cipher c) {
  switch (c) {
    case P12Cipher::None:
      return -1;
    case P12Cipher::Rc2_40:
      return NID_pbe_WithSHA1And40BitRC2_CBC;
    case P12Cipher::Des3:
      return NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    case P12Cipher::Aes256:
      return NID_aes_256_cbc;
  }
  return -1;
}

}  // namespace

std::string BuildP12(const P12Parts& p) {
  // RC2-40 is in OpenSSL 3's legacy provider.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one, so it
  // has to be loaded as well. Both are static and load once per process.
  static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)base;
  Safes safes;
  Bags certBags, keyBags;
  for (const std::string& pem : p.certPems) {
    X509Ptr cert = certOf(pem);
    if (!cert || !PKCS12_add_cert(&certBags.bags, cert.get())) {
      ADD_FAILURE() << "BuildP12: a certificate that cannot be read or added";
      return {};
    }
  }
  // With no certificates the stack is still null and this safe is left out.
  if (certBags.bags &&
      !PKCS12_add_safe(&safes.safes, certBags.bags, nidOf(p.certCipher), p.iterations, p.password.c_str())) {
    ADD_FAILURE() << "BuildP12: the certificates' safe";
    return {};
  }
  if (!p.keyPem.empty()) {
    KeyPtr key = keyOf(p.keyPem);
    for (int i = 0; i < p.keyCopies; ++i) {
      // Each copy is encrypted on its own here; with P12Cipher::None the id is -1 and the key goes
      // in as a plain bag.
      if (!key || !PKCS12_add_key(&keyBags.bags, key.get(), 0, p.iterations, nidOf(p.keyCipher), p.password.c_str())) {
        ADD_FAILURE() << "BuildP12: a key that cannot be read or added";
        return {};
      }
    }
    // The id -1 leaves this safe unencrypted, as the protection is already on the key bags.
    if (!PKCS12_add_safe(&safes.safes, keyBags.bags, -1, 0, nullptr)) {
      ADD_FAILURE() << "BuildP12: the key's safe";
      return {};
    }
  }
  P12Ptr p12(PKCS12_add_safes(safes.safes, 0));
  // The MAC covers the packed safes, so it is set after all of them are in. The length -1 makes
  // OpenSSL measure the password itself.
  if (!p12 || !PKCS12_set_mac(p12.get(), p.password.c_str(), -1, nullptr, 0, p.macIterations,
                              p.macSha256 ? EVP_sha256() : EVP_sha1())) {
    ADD_FAILURE() << "BuildP12: the file or its MAC";
    return {};
  }
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PKCS12 allocates the buffer, which is copied and then freed with
  // OPENSSL_free.
  int n = i2d_PKCS12(p12.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// Only the certificates' cipher is changed; the key's cipher, the iterations and the MAC keep the
// P12Parts defaults.
std::string LegacyClientP12(const TestPKI& pki, const std::string& password) {
  P12Parts parts;
  parts.certPems = {ReadText(pki.clientPem)};
  parts.keyPem = ReadText(pki.clientKey);
  parts.password = password;
  parts.certCipher = P12Cipher::Rc2_40;
  return BuildP12(parts);
}

CertAndKey MakeClientCert(const TestPKI& pki, const std::string& cn, long validSeconds) {
  X509Ptr ca = certOf(ReadText(pki.caPem));
  KeyPtr caKey = keyOf(ReadText(pki.dir + "/ca.key"));
  if (!ca || !caKey) {
    ADD_FAILURE() << "cannot read the test CA in " << pki.dir;
    return {};
  }
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit, say 0xff to 0x7f, keeps the serial within 63 bits, so its DER form needs
  // no extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3 * 86400L);
  // Both times are offsets from now. With validSeconds at -3600 the certificate ended an hour ago;
  // below -259200 it would end before it starts.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validSeconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Verifiers find the issuer by name, so this must equal the CA's subject.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "clientAuth")) {
    // X509_add_ext stores a copy, so the original is freed here.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers every field set above, so a later change would invalidate it.
  X509_sign(cert.get(), caKey.get(), EVP_sha256());
  CertAndKey out;
  // The lambdas give OpenSSL's typed writers the untyped signature pemOf takes.
  out.certPem = pemOf([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert.get());
  out.keyPem = pemOf(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  return out;
}

std::string MakeClientP12(const TestPKI& pki, const std::string& cn, long validSeconds, const std::string& password) {
  const CertAndKey made = MakeClientCert(pki, cn, validSeconds);
  // MakeClientCert has already recorded the failure, so the empty result is just passed on.
  if (made.certPem.empty()) return {};
  P12Parts parts;
  parts.certPems = {made.certPem};
  parts.keyPem = made.keyPem;
  parts.password = password;
  return BuildP12(parts);
}

}  // namespace kelvora::testing
