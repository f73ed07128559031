/*
 * Chooses how one thread talks to its service and, for a thread with a certificate container,
 * turns that file into a client identity. The bytes go through read, decrypt, PKCS#12 decode and
 * identity check in that order, and the first failing step ends the chain with its own message.
 * BuildServiceClient then adds the container path and thread title to that message.
 */
#include "conf/client_builder.h"

#include <cstdio>

#include "build_settings.h"
#include "crypto/container.h"
#include "crypto/pkcs12.h"
#include "platform/files.h"

namespace kelvora::conf {

std::string DefaultPassword(std::int64_t clinicID) {
  // Five is a minimum width: 42 gives "00042", 10002 stays "10002" and 1234567 keeps its seven
  // digits.
  char digits[32];
  std::snprintf(digits, sizeof digits, "%05lld", static_cast<long long>(clinicID));
  return std::string(deploy::kDefaultPasswordPrefix) + digits;
}

Result<std::shared_ptr<const crypto::Identity>> OpenContainer(const Thread& t) {
  const std::string& path = t.Request.P12File;
  auto fail = [](std::string why) { return std::unexpected(Error::Plain("CertificateError", std::move(why))); };
  auto data = platform::ReadFile(path);
  if (!data && data.error().IsNotFound()) {
    return fail("does not exist; the set-up (first run) or `kelvora-tools enc -in <certificate>.p12` makes it");
  }
  if (!data) return fail("cannot be read: " + data.error().Message());
  // Decryption works in place, so from here the buffer may hold key material and is wiped on both
  // ways out.
  if (Error e = crypto::Decrypt(*data); e || !crypto::IsPKCS12(*data)) {
    crypto::Wipe(*data);
    // The key comes from the configuration's clinic ID, not the thread's.
    return fail(
        base::Sprintf("does not open with clinic ID %d (made for another clinic, or damaged)", crypto::KeyClinicID()));
  }
  // A copy, so the wipe below leaves the thread's record intact.
  std::string password = t.Request.P12Password.empty() ? DefaultPassword(t.ClinicID) : t.Request.P12Password;
  auto pem = crypto::DecodePKCS12(*data, password);
  // Wiped before the result is checked, so a failed decode leaves nothing behind either.
  crypto::Wipe(*data);
  crypto::Wipe(password);
  if (!pem) return fail("the certificate inside does not open with its password: " + pem.error().Message());
  auto id = crypto::ClientIdentity(*pem);
  crypto::Wipe(*pem);
  if (!id) return fail("the certificate inside cannot be used: " + id.error().Message());
  return id;
}

Result<std::shared_ptr<http::ServiceClient>> BuildServiceClient(const Thread& t) {
  // A container takes precedence: IgnoreTlsCert is not consulted once one is named.
  if (!t.Request.P12File.empty()) {
    auto id = OpenContainer(t);
    if (!id) {
      return std::unexpected(
          base::Errorf("certificate container %s of %s: %s", t.Request.P12File, t.Title, id.error().Message()));
    }
    if (Error e = http::CheckSystemRoots()) return std::unexpected(e);
    return http::ServiceClient::WithIdentity(std::move(*id));
  }
  if (t.IgnoreTlsCert) return http::ServiceClient::SkipVerification();
  // Success with a null pointer, so callers must test for null separately from an error.
  return std::shared_ptr<http::ServiceClient>();
}

}  // namespace kelvora::conf
