// `kelvora-tools check` as a command: the report (main/check.h) printed,
// and the support bundle (main/bundle.h) written when asked.
#pragma once

#include <string>

namespace kelvora::shell {

// The command: prints the report (as JSON with `json`; for a person in a
// window of its own with `person`) on standard output and gives the exit
// status, 0 when nothing failed and 1 otherwise.
// With `bundle`, the support bundle is written there too (main/bundle.h),
// and a line says where (or why not: status 1).
int RunCheckCommand(const std::string& configPath, bool json, bool person = false, const std::string& bundle = {});

}  // namespace kelvora::shell
