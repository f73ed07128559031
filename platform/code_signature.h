// The code-signature check of a downloaded installer, before it is started.
//
// Windows: the file's Authenticode signature is verified by the system
// (WinVerifyTrust, generic verify action) and its signer must be the signer
// of the running executable. `detachedSignature` and `trustedPublisher` are
// not used there.
//
// POSIX: a program file carries no signature of its own, so the release
// ships a detached CMS signature (DER) of the installer's bytes. It must be
// valid over exactly those bytes, its chain must lead to a root the system
// trusts (OpenSSL's default verify paths, so SSL_CERT_FILE applies), the
// signer's certificate must be meant for code signing, and its subject (in
// RFC 2253 form, "CN=...,O=...") must equal `trustedPublisher`.
//
// Gives no error only when every check passed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvora::platform {

Error VerifyCodeSignature(const std::string& path, std::string_view detachedSignature,
                          std::string_view trustedPublisher);

}  // namespace kelvora::platform
