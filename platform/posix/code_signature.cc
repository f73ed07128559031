/*
 * Checks a detached CMS signature over a file in stages: the signature and its certificate chain
 * first, then the number of signers, the signer's permitted uses, its subject and, where one is
 * configured, its issuer's key. The order matters, because names and usages in a certificate mean
 * nothing until its chain to a system root has been verified. The first stage that fails ends the
 * check with its own problem value; a default-made SignatureCheck means that the file passed. The
 * file is read once into memory, and those bytes are the ones verified.
 */
#include "platform/code_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/owned.h"
#include "platform/files.h"

namespace kelvora::platform {
namespace {

using BioPtr = Owned<BIO, BIO_free_all>;
using CmsPtr = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using StorePtr = Owned<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
// CMS_get1_certs hands over a stack that holds a reference on each certificate, so both must be
// released; sk_X509_free alone would leak the certificates.
void freeCerts(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
using CertsPtr = Owned<STACK_OF(X509), freeCerts>;

// Adds the oldest entry of OpenSSL's error queue to the text and then empties the queue, so that
// leftovers do not turn up in a later message. A caller that wants to inspect the queue must do so
// before this call.
SignatureCheck refused(SignatureProblem problem, const std::string& what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return {problem, Error::Plain("SignatureError", text)};
}

// VerifyCodeSignature compares this text byte for byte with the expected subject, so other print
// flags would change which names match. RFC 2253 order is reversed: C=US, O=Example, CN=App comes
// out as CN=App,O=Example,C=US.
std::string rfc2253(X509_NAME* name) {
  BioPtr out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // The data still belongs to the memory BIO and has no terminating zero, so it is copied by
  // length before `out` goes away.
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// SHA-256 of a certificate's SubjectPublicKeyInfo (DER), in lower-case hex.
std::string keySha256(X509* cert) {
  // A null pointer makes i2d_X509_PUBKEY allocate the buffer, which is why OPENSSL_free follows on
  // both outcomes of the digest.
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(n), md, &mdLen, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < mdLen; ++i) {
    // High half first: the byte 0xA7 gives 'a' and then '7', so the 32-byte digest becomes 64
    // characters.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The certificate that issued `signer` on its verified chain (the signer
// itself when it is a root of its own); `ctx` holds it.
X509* issuerOf(X509_STORE* store, X509* signer, STACK_OF(X509) * untrusted, StoreCtxPtr& ctx) {
  ctx.reset(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, untrusted) != 1) return nullptr;
  if (X509_verify_cert(ctx.get()) != 1) return nullptr;
  // The chain runs from the signer at index 0 towards the root, so the issuer is at index 1; a
  // chain of one has only the signer itself.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  const int n = sk_X509_num(chain);
  if (n <= 0) return nullptr;
  return sk_X509_value(chain, n > 1 ? 1 : 0);
}

}  // namespace

SignatureCheck VerifyCodeSignature(const std::string& path, std::string_view detachedSignature,
                                   const TrustedPublisher& trusted) {
  if (detachedSignature.empty()) {
    return {SignatureProblem::Missing, Error::Plain("SignatureError", "the installer carries no signature")};
  }
  auto bytes = ReadFile(path);
  if (!bytes) return {SignatureProblem::Unreadable, bytes.error()};

  BioPtr sigBio(BIO_new_mem_buf(detachedSignature.data(), static_cast<int>(detachedSignature.size())));
  CmsPtr cms(d2i_CMS_bio(sigBio.get(), nullptr));
  if (!cms) return refused(SignatureProblem::NotValid, "the installer's signature cannot be read");

  StorePtr store(X509_STORE_new());
  X509_STORE_set_default_paths(store.get());
  // The chain is checked here; what the signer may sign is checked below,
  // for code signing rather than the e-mail signing CMS assumes.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  BioPtr content(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  // CMS_BINARY keeps the content as it is; without it line ends would be converted and the digest
  // would no longer fit the file.
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY | CMS_DETACHED) != 1) {
    // The reason has to be peeked before refused() drains the queue. It tells a sound signature
    // with an unaccepted chain from a bad signature.
    const bool chain = ERR_GET_REASON(ERR_peek_last_error()) == CMS_R_CERTIFICATE_VERIFY_ERROR;
    return refused(chain ? SignatureProblem::Untrusted : SignatureProblem::NotValid,
                   chain ? "the installer's signer is not trusted" : "the installer's signature is not valid");
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  if (sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return {SignatureProblem::NotValid, Error::Plain("SignatureError", "the installer must have exactly one signer")};
  }
  // Only the stack is the caller's to free; the certificate belongs to `cms` and stays valid as
  // long as that does.
  X509* signer = sk_X509_value(signers, 0);
  sk_X509_free(signers);
  // The flag is tested first because OpenSSL reports all usage bits as set when the extension is
  // absent. A certificate without extended key usage is therefore refused here.
  const bool hasEku = (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0;
  const bool mayCode = hasEku && (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) != 0;
  const bool maySign = (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) != 0;  // all bits without the extension
  if (!mayCode || !maySign) {
    return {SignatureProblem::NotForCode,
            Error::Plain("SignatureError", "the installer's signer is not allowed to sign code")};
  }
  const std::string subject = rfc2253(X509_get_subject_name(signer));
  if (subject != trusted.subject) {
    return {SignatureProblem::OtherPublisher,
            Error::Plain("SignatureError", "the installer is signed by " + subject + ", not by the trusted publisher")};
  }
  if (!trusted.issuerKeySha256.empty()) {
    CertsPtr untrusted(CMS_get1_certs(cms.get()));
    StoreCtxPtr ctx;
    X509* issuer = issuerOf(store.get(), signer, untrusted.get(), ctx);
    if (!issuer) return refused(SignatureProblem::Untrusted, "the installer signer's chain cannot be built");
    if (keySha256(issuer) != trusted.issuerKeySha256) {
      return {SignatureProblem::OtherPublisher,
              Error::Plain("SignatureError", "the installer's signer is issued by " +
                                                 rfc2253(X509_get_subject_name(issuer)) +
                                                 " under another key than the trusted publisher's")};
    }
  }
  return {};
}

}  // namespace kelvora::platform
