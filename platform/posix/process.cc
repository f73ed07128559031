#include "platform/process.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>

#include <climits>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/posix/spawn.h"

extern char** environ;

namespace kelvora::platform {

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(LastSystemError("readlink", "/proc/self/exe"));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

int Spawn(const std::string& path, char* const argv[], pid_t* pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t stops = stopSignals();
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &stops);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

void HandleStopRequests(std::function<void()> beforeExit) {
  // Blocked here, so every task started later leaves them to the one below.
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, beforeExit = std::move(beforeExit)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (beforeExit) beforeExit();
    // End as the signal would have ended the process (status 128 + n).
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
  }).detach();
}

Error StartProcess(const std::string& path) {
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  int rc = Spawn(path, argv, &pid);
  if (rc != 0) return SystemError("start", path, rc);
  return {};
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace kelvora::platform
