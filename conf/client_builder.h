// Service client construction for one completed thread record: from the
// certificate container when the thread names one, a client that skips
// server verification when `IgnoreTlsCert` is set, else none (null).
// Failures come back as the platform's or the certificate reader's error.
#pragma once

#include <memory>

#include "conf/config.h"
#include "crypto/pkcs12.h"

namespace kelvora::conf {

Result<std::shared_ptr<http::ServiceClient>> BuildServiceClient(const Thread& t);

// Opens the thread's certificate container (`Request.P12File`, which must be
// set) as the workers use it: decrypted for the clinic, the PKCS#12 data
// opened with the thread's password or the default one, checked as a client
// identity. The error's message says what a person must do and does not
// name the file: "does not exist; the set-up ... makes it", "does not open
// with clinic ID 10002 (...)". Loading, `check` and the set-up share it.
Result<std::shared_ptr<const crypto::Identity>> OpenContainer(const Thread& t);

// The default certificate password of a clinic: the deployment's prefix and
// the clinic ID zero-padded to at least five digits.
std::string DefaultPassword(std::int64_t clinicID);

}  // namespace kelvora::conf
