// The two exchanges with the service and the query-string builder.
//
// A poll (GET) accepts status 200 only; an upload (POST) any 2xx status. An
// accepted answer is turned into response files (ResFiles) and its results
// returned as they are; every failure of the exchange itself returns
// sequence number 0 and a stack-carrying error whose text names the URL. The
// thread's service client carries the TLS settings and keeps connections;
// threads without one use the default client. The thread's time-out bounds
// the whole exchange, body included.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "conf/config.h"
#include "thread/response.h"

namespace kelvora::thread {

using Params = std::map<std::string, std::string>;

// name=value pairs joined with "&": names as they are, values escaped as form
// components (blank → "+", others outside [A-Za-z0-9-_.~] → %XX); a value in
// `values` overrides the configured one of the same name.
std::string makeQueryString(const std::optional<Params>& params, const Params* values);

// One poll. `keep`, when given, is registered as kept (kept.h) and holds no
// contents: the answer goes there from the moment it has arrived, and what
// it still owes when this returns (a full disk, say, or a stop that spooled
// it) stays there; it is empty again when every file is written.
std::pair<std::int64_t, Error> requestHttpGet(const conf::Thread& t, std::int64_t seqNo, KeptAnswer* keep = nullptr);
std::pair<std::int64_t, Error> requestHttpPostFile(const conf::Thread& t, std::string_view content,
                                                   const std::string& contentType, const std::string& fileName,
                                                   std::int64_t seqNo, KeptAnswer* keep = nullptr);

}  // namespace kelvora::thread
