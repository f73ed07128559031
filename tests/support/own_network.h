// A network of the test's own. The first-run set-up listens on a fixed
// loopback port: a test that posts a form there must reach only the agent it
// started, never a real first run waiting on the developer's machine (which
// would take the test's folders and certificate).
#pragma once

#include <string>

namespace kelvora::testing {

// Moves this process (and every child it starts later) into a network
// namespace of its own with loopback up: as root a network namespace alone,
// otherwise inside a user namespace that maps this user to root. Must be
// called while the process has one thread only. Gives an empty text on
// success, else why not (the caller then skips what needs the port).
std::string EnterOwnNetwork();

}  // namespace kelvora::testing
