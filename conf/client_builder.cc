#include "conf/client_builder.h"

#include <cstdio>

#include "build_settings.h"
#include "crypto/container.h"
#include "crypto/pkcs12.h"
#include "platform/fs.h"

namespace kelvora::conf {

std::string DefaultPassword(std::int64_t clinicID) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%05lld", static_cast<long long>(clinicID));
  return std::string(deploy::kDefaultPasswordPrefix) + digits;
}

Result<std::shared_ptr<http::ServiceClient>> BuildServiceClient(const Thread& t) {
  if (!t.Request.P12File.empty()) {
    auto data = platform::ReadFile(t.Request.P12File);
    if (!data) return std::unexpected(data.error());
    if (Error e = crypto::Decrypt(*data)) {
      crypto::Wipe(*data);
      return std::unexpected(e);
    }
    std::string password = t.Request.P12Password.empty() ? DefaultPassword(t.ClinicID) : t.Request.P12Password;
    auto pem = crypto::DecodePKCS12(*data, password);
    crypto::Wipe(*data);
    crypto::Wipe(password);
    if (!pem) return std::unexpected(pem.error());
    auto identity = crypto::ClientIdentity(*pem);
    crypto::Wipe(*pem);
    if (!identity) return std::unexpected(identity.error());
    if (Error e = http::CheckSystemRoots()) return std::unexpected(e);
    return http::ServiceClient::WithIdentity(std::move(*identity));
  }
  if (t.IgnoreTlsCert) return http::ServiceClient::SkipVerification();
  return std::shared_ptr<http::ServiceClient>();
}

}  // namespace kelvora::conf
