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

// Verifies the file's Authenticode signature and gives its signer's
// certificate (a duplicate the caller frees), or null with `err` set.
PCCERT_CONTEXT verifiedSigner(const std::wstring& path, Error& err) {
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
  PCCERT_CONTEXT signer = nullptr;
  if (status == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* sgnr = prov ? WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
    if (sgnr && sgnr->csCertChain > 0) {
      err = checkChain(sgnr->pasCertChain[0].pCert);
      if (!err) signer = CertDuplicateCertificateContext(sgnr->pasCertChain[0].pCert);
    } else {
      err = Error::Plain("SignatureError", "no signer found");
    }
  } else {
    err = SystemError("WinVerifyTrust", Narrow(path), static_cast<int>(status));
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return signer;
}

}  // namespace

Error VerifyCodeSignature(const std::string& path, std::string_view, std::string_view) {
  using CertPtr = Owned<const CERT_CONTEXT, CertFreeCertificateContext>;
  Error err;
  CertPtr installer(verifiedSigner(Widen(path), err));
  if (!installer) return err;
  std::vector<wchar_t> self(32768);
  DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  CertPtr own(n ? verifiedSigner(std::wstring(self.data(), n), err) : nullptr);
  if (!own) return err ? err : LastSystemError("GetModuleFileName", "");
  const bool same =
      CertCompareCertificateName(X509_ASN_ENCODING, &installer->pCertInfo->Subject, &own->pCertInfo->Subject) &&
      CertCompareCertificateName(X509_ASN_ENCODING, &installer->pCertInfo->Issuer, &own->pCertInfo->Issuer);
  if (!same) return Error::Plain("SignatureError", "the installer's signer is not the signer of this program");
  return {};
}

}  // namespace kelvora::platform
