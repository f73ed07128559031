// The code-signature check of a downloaded installer, before it is started.
//
// Both platforms check what the system's own check may leave out (Wine's
// checks neither): the signer's certificate must be meant for code signing
// (an extended key usage that names it, and a key usage, when there is
// one, that allows signatures), and its publisher is known by its issuer's
// key, not by names alone, so that a second trusted root that copies the
// issuer's name is not taken for it. A renewed publisher certificate from
// the same issuer still passes.
//
// Windows: the file's Authenticode signature is verified by the system
// (WinVerifyTrust, generic verify action) and its signer must be the
// running executable's: the same subject, issued under the same key.
// `detachedSignature` and `trusted` are not used there.
//
// POSIX: a program file carries no signature of its own, so the release
// ships a detached CMS signature (DER) of the installer's bytes. It must be
// valid over exactly those bytes, its chain must lead to a root the system
// trusts (OpenSSL's default verify paths, so SSL_CERT_FILE applies), the
// signer's subject (in RFC 2253 form, "CN=...,O=...") must equal
// `trusted.subject` and, unless it is empty (a development build), the
// SHA-256 of its issuer's public key (SubjectPublicKeyInfo, DER, in hex)
// must equal `trusted.issuerKeySha256`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvora::platform {

// What was wrong with a signature, for the staff's box (the error says the
// same for the records).
enum class SignatureProblem {
  None,
  Missing,         // no signature at all
  NotValid,        // not over these bytes, or unreadable
  Untrusted,       // its chain ends in no root this system trusts
  NotForCode,      // the signer's certificate is not meant for code signing
  OtherPublisher,  // a valid signature of someone else
  Unreadable,      // the file could not be read
};

struct SignatureCheck {
  SignatureProblem problem = SignatureProblem::None;
  Error err;
  explicit operator bool() const noexcept { return problem != SignatureProblem::None; }
};

struct TrustedPublisher {
  std::string_view subject;
  std::string_view issuerKeySha256;  // lower-case hex; empty: not compared
};

SignatureCheck VerifyCodeSignature(const std::string& path, std::string_view detachedSignature,
                                   const TrustedPublisher& trusted);

}  // namespace kelvora::platform
