// Starting a program on POSIX: with the default signal mask and actions, not
// with the ones this process keeps for its own stop handling.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelvora::platform {

// posix_spawn's result (0 or an error code). `quiet`: the program's
// standard input, output and error are /dev/null (its messages are not
// this program's).
int Spawn(const std::string& path, char* const argv[], pid_t* pid, bool quiet = false);

}  // namespace kelvora::platform
