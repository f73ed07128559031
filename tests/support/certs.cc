#include "tests/support/certs.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/owned.h"

namespace kelvora::testing {
namespace {

using X509Ptr = Owned<X509, X509_free>;
using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = Owned<BIO, BIO_free_all>;
using P12Ptr = Owned<PKCS12, PKCS12_free>;

BioPtr openRead(const std::string& path) { return BioPtr(BIO_new_file(path.c_str(), "rb")); }

// The key and certificate as PKCS#12 DER bytes: the key under 3DES, the
// certificate under `certPbe`.
std::string p12Der(const std::string& password, EVP_PKEY* key, X509* cert, int certPbe) {
  P12Ptr p12(PKCS12_create(password.c_str(), nullptr, key, cert, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                           certPbe, 0, 0, 0));
  if (!p12) {
    ADD_FAILURE() << "PKCS12_create failed";
    return {};
  }
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::string LegacyClientP12(const TestPKI& pki, const std::string& password) {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)base;
  BioPtr certBio = openRead(pki.clientPem), keyBio = openRead(pki.clientKey);
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert || !key) {
    ADD_FAILURE() << "cannot read the client certificate in " << pki.dir;
    return {};
  }
  // Certificates under RC2-40 (legacy), the key under 3DES.
  return p12Der(password, key.get(), cert.get(), NID_pbe_WithSHA1And40BitRC2_CBC);
}

std::string MakeClientP12(const TestPKI& pki, const std::string& cn, long validSeconds, const std::string& password) {
  BioPtr caBio = openRead(pki.caPem), caKeyBio = openRead(pki.dir + "/ca.key");
  X509Ptr ca(caBio ? PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr) : nullptr);
  KeyPtr caKey(caKeyBio ? PEM_read_bio_PrivateKey(caKeyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca || !caKey) {
    ADD_FAILURE() << "cannot read the test CA in " << pki.dir;
    return {};
  }
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3 * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validSeconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "clientAuth")) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), caKey.get(), EVP_sha256());
  return p12Der(password, key.get(), cert.get(), NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
}

}  // namespace kelvora::testing
