// Expiry of the client certificates in use: at every initialised start and
// then once a day, each is read against the clock. 30 days or fewer before
// its end: a Warn record; 7 days or fewer: also a box; ended: an Error record
// and an error box. The workers go on trying either way (the service
// decides). Boxes are shown from a task of their own, so nothing waits for
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "conf/config.h"
#include "crypto/pkcs12.h"
#include "platform/clock.h"

namespace kelvora::shell {

struct CertInUse {
  std::string titles;  // the workers presenting it, comma-separated
  crypto::CertificateFacts facts;
};

// The distinct client certificates of the loaded workers.
std::vector<CertInUse> CertificatesInUse(const conf::Config& cfg);

enum class Expiry { Fine, Soon, Urgent, Expired };
struct ExpiryState {
  std::int64_t daysLeft = 0;  // days until the end, a day begun counting (negative once past)
  Expiry level = Expiry::Fine;
};
ExpiryState EvaluateExpiry(std::int64_t notAfter, std::int64_t now);

// The records and boxes of one look at the certificates at `now` (seconds
// since 1970).
void ReportExpiry(const std::vector<CertInUse>& certs, std::int64_t now);

// Looks now, then once a day through `clock`, for as long as `goOn` says
// (always, in the agent).
void RunExpiryChecks(
    const std::vector<CertInUse>& certs, platform::Clock& clock,
    const std::function<bool()>& goOn = [] { return true; });

// Starts RunExpiryChecks on a task of its own with the real clock (nothing
// when no worker presents a certificate).
void StartExpiryWatch(const conf::Config& cfg);

}  // namespace kelvora::shell
