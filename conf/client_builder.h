// Service client construction for one completed thread record: from the
// certificate container when the thread names one, a client that skips
// server verification when `IgnoreTlsCert` is set, else none (null).
// Failures come back as the platform's or the certificate reader's error.
#pragma once

#include <memory>

#include "conf/config.h"

namespace kelvora::conf {

Result<std::shared_ptr<http::ServiceClient>> BuildServiceClient(const Thread& t);

// The default certificate password of a clinic: the deployment's prefix and
// the clinic ID zero-padded to at least five digits.
std::string DefaultPassword(std::int64_t clinicID);

}  // namespace kelvora::conf
