/*
 * Moves the caller into a new network namespace, which starts with only a loopback interface that
 * is down, and brings that up. Without the privilege for this it enters a new user namespace too,
 * which Linux refuses to a multithreaded process, so call it before starting threads. An empty
 * string means success; otherwise the text names the failed step.
 */
#include "tests/support/own_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvora::testing {
namespace {

bool writeProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write counts as failure.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  struct ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    // The flags were read first so that the others survive the update.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(s);
  return err;
}

}  // namespace

std::string EnterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const int first = errno;
    // Read before unshare, because inside the new namespace unmapped ids show up as the overflow
    // id.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare: ") + std::strerror(first) + ", with a user namespace: " + std::strerror(errno);
    }
    // An unprivileged process may write gid_map only after setgroups is denied. For uid 1000 the
    // map is "0 1000 1": that one user appears as root inside.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return std::string("user namespace maps: ") + std::strerror(errno);
    }
  }
  return loopbackUp();
}

}  // namespace kelvora::testing
