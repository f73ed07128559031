// Build identity, fixed when the program is built (see cmake/BuildInfo.cmake).
#pragma once

namespace kelvora::buildid {
extern const char kVersion[];           // release version, e.g. "v1.3.0"
extern const char kCommitHash[];        // first 7 hex digits of the revision
extern const char kToolchainName[];     // e.g. "GCC"
extern const char kToolchainVersion[];  // e.g. "12.2.0"
}  // namespace kelvora::buildid
