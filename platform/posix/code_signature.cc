#include "platform/code_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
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

Error signatureError(const std::string& what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error::Plain("SignatureError", text);
}

std::string rfc2253(X509_NAME* name) {
  BioPtr out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Error VerifyCodeSignature(const std::string& path, std::string_view detachedSignature,
                          std::string_view trustedPublisher) {
  if (detachedSignature.empty()) return Error::Plain("SignatureError", "the installer carries no signature");
  auto bytes = ReadFile(path);
  if (!bytes) return bytes.error();

  BioPtr sigBio(BIO_new_mem_buf(detachedSignature.data(), static_cast<int>(detachedSignature.size())));
  CmsPtr cms(d2i_CMS_bio(sigBio.get(), nullptr));
  if (!cms) return signatureError("the installer's signature cannot be read");

  StorePtr store(X509_STORE_new());
  X509_STORE_set_default_paths(store.get());
  // The chain is checked here; what the signer may sign is checked below,
  // for code signing rather than the e-mail signing CMS assumes.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  BioPtr content(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY | CMS_DETACHED) != 1) {
    return signatureError("the installer's signature is not valid");
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  if (sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return Error::Plain("SignatureError", "the installer must have exactly one signer");
  }
  X509* signer = sk_X509_value(signers, 0);
  sk_X509_free(signers);
  const bool hasEku = (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0;
  if (!hasEku || (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
    return Error::Plain("SignatureError", "the installer's signer is not allowed to sign code");
  }
  const std::string subject = rfc2253(X509_get_subject_name(signer));
  if (subject != trustedPublisher) {
    return Error::Plain("SignatureError", "the installer is signed by " + subject + ", not by the trusted publisher");
  }
  return {};
}

}  // namespace kelvora::platform
