#include "platform/code_signature.h"

#include "base/owned.h"
#include "platform/errors.h"
#include "platform/windows/wincompat.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kelvora::platform {
namespace {

// The signer's chain, built by the system's chain engine and checked with
// the Authenticode policy: it must end in a root this system trusts. (Names
// alone say nothing: a look-alike chain has the same names and other keys.)
Error checkChain(PCCERT_CONTEXT signer) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, signer, nullptr, signer->hCertStore, &para, 0, nullptr, &chain)) {
    return LastSystemError("CertGetCertificateChain", "");
  }
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const BOOL ran = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &policy, &status);
  const DWORD trust = chain->TrustStatus.dwErrorStatus;
  CertFreeCertificateChain(chain);
  if (!ran) return LastSystemError("CertVerifyCertificateChainPolicy", "");
  if (status.dwError != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status.dwError));
    return Error::Plain(
        "SignatureError",
        std::string("the signer's certificate chain is not trusted (") + code +
            (status.dwError == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) ? ": its root is not a trusted root)" : ")"));
  }
  if (trust & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    return Error::Plain("SignatureError", "the signer's certificate chain does not end in a trusted root");
  }
  return {};
}

using CertPtr = Owned<const CERT_CONTEXT, CertFreeCertificateContext>;

// A file's verified signer and the certificate that issued it (the signer
// itself when it is a root of its own).
struct Signer {
  CertPtr cert, issuer;
  SignatureCheck check;
};

SignatureProblem problemOf(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return SignatureProblem::Missing;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_UNTRUSTEDTESTROOT:
    case TRUST_E_EXPLICIT_DISTRUST:
    case CERT_E_EXPIRED:
    case CERT_E_REVOKED:
      return SignatureProblem::Untrusted;
    default:
      return SignatureProblem::NotValid;
  }
}

// Verifies the file's Authenticode signature and gives its signer.
Signer verifiedSigner(const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  Signer out;
  if (status == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* sgnr = prov ? WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
    if (sgnr && sgnr->csCertChain > 0) {
      if (Error err = checkChain(sgnr->pasCertChain[0].pCert)) {
        out.check = {SignatureProblem::Untrusted, err};
      } else {
        out.cert.reset(CertDuplicateCertificateContext(sgnr->pasCertChain[0].pCert));
        out.issuer.reset(CertDuplicateCertificateContext(sgnr->pasCertChain[sgnr->csCertChain > 1 ? 1 : 0].pCert));
      }
    } else {
      out.check = {SignatureProblem::NotValid, Error::Plain("SignatureError", "no signer found")};
    }
  } else {
    out.check = {problemOf(status), SystemError("WinVerifyTrust", Narrow(path), static_cast<int>(status))};
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

// Whether the certificate is meant for code signing: an extended key usage
// naming it (none at all is not enough), and a key usage, when it has one,
// that allows signatures. Checked here, not left to the system.
bool meantForCode(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) || size == 0) return false;
  std::vector<unsigned char> buf(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
  if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) return false;
  bool code = false;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_CODE_SIGNING) code = true;
  }
  BYTE keyUsage = 0;
  if (CertGetIntendedKeyUsage(X509_ASN_ENCODING, cert->pCertInfo, &keyUsage, 1) &&
      !(keyUsage & CERT_DIGITAL_SIGNATURE_KEY_USAGE)) {
    return false;
  }
  return code;
}

}  // namespace

SignatureCheck VerifyCodeSignature(const std::string& path, std::string_view, const TrustedPublisher&) {
  Signer installer = verifiedSigner(Widen(path));
  if (installer.check) return std::move(installer.check);
  if (!meantForCode(installer.cert.get())) {
    return {SignatureProblem::NotForCode,
            Error::Plain("SignatureError", "the installer's signer is not allowed to sign code")};
  }
  std::vector<wchar_t> self(32768);
  DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (!n) return {SignatureProblem::OtherPublisher, LastSystemError("GetModuleFileName", "")};
  Signer own = verifiedSigner(std::wstring(self.data(), n));
  if (own.check) {
    return {SignatureProblem::OtherPublisher,
            base::WrapPrefix(own.check.err, "this program's own signature cannot be checked")};
  }
  // The same publisher: its name, issued under the same key (a renewed
  // certificate of the publisher's passes; a second root with the issuer's
  // name and another key does not).
  const bool same = CertCompareCertificateName(X509_ASN_ENCODING, &installer.cert->pCertInfo->Subject,
                                               &own.cert->pCertInfo->Subject) &&
                    CertComparePublicKeyInfo(X509_ASN_ENCODING, &installer.issuer->pCertInfo->SubjectPublicKeyInfo,
                                             &own.issuer->pCertInfo->SubjectPublicKeyInfo);
  if (!same) {
    return {SignatureProblem::OtherPublisher,
            Error::Plain("SignatureError", "the installer's signer is not the signer of this program")};
  }
  return {};
}

}  // namespace kelvora::platform
