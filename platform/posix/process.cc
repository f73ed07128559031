/*
 * Starts programs, takes signals as requests, and finds the folders for state, locks and temporary
 * files. Stop and restart signals are blocked in the calling thread and, by inheritance, in
 * threads started later; a detached thread for each kind then collects them with sigwait, so the
 * callbacks run as ordinary code and not inside a signal handler. Because a child inherits the
 * blocked mask, Spawn resets it. PrivateFolder picks a base folder, makes what is missing when
 * asked, and checks the result before giving it out.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/posix/spawn.h"

extern char** environ;

namespace kelvora::platform {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

int Spawn(const std::string& path, char* const argv[], pid_t* pid, bool quiet) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (quiet) {
    // Opened in the child at exactly these descriptors; this process's own three stay as they are.
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t stops = stopSignals();
  posix_spawnattr_setsigmask(&attr, &none);
  // An ignored signal stays ignored across exec, so the stop signals are put back to their default
  // action; the empty mask alone would not do that.
  posix_spawnattr_setsigdefault(&attr, &stops);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The error comes back as the result, not in errno, so StartProcess passes rc on to SystemError.
  int rc = ::posix_spawn(pid, path.c_str(), &files, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  return rc;
}

void HandleStopRequests(std::function<void()> beforeExit) {
  // Blocked here, so every task started later leaves them to the one below
  // (and the restart request to its own, HandleRestartRequests).
  sigset_t set = stopSignals();
  sigset_t blocked = set;
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  std::thread([set, beforeExit = std::move(beforeExit)] {
    int sig = 0;
    // sigwait returns an error number and sets sig only on success, so the loop goes on until a
    // signal is really taken.
    while (sigwait(&set, &sig) != 0) {
    }
    // Further stop signals stay blocked while this runs, so a second Ctrl+C does not cut it short.
    if (beforeExit) beforeExit();
    // End as the signal would have ended the process (status 128 + n).
    ::signal(sig, SIG_DFL);
    // raise signals the calling thread, so unblocking the signal in this thread alone is enough
    // for its default action to end the process.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    // Reached only if the raise did not end the process; SIGTERM (15) then gives 143.
    std::_Exit(128 + sig);
  }).detach();
}

void HandleRestartRequests(std::function<void()> restart) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Every request, for the life of the process: the handler only asks; a
  // request that comes while one is taken in is the same change.
  std::thread([set, restart = std::move(restart)] {
    for (;;) {
      int sig = 0;
      // Pending SIGUSR1s do not queue: three that come during one restart() lead to one more call,
      // not three.
      if (sigwait(&set, &sig) == 0 && restart) restart();
    }
  }).detach();
}

Error RequestRestart(std::int64_t pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), SIGUSR1) != 0) {
    return LastSystemError("signal", "process " + std::to_string(pid));
  }
  return {};
}

Error StartProcess(const std::string& path) {
  std::string arg0 = path;
  // posix_spawn takes writable strings, so argv points into a copy that lives until the call
  // returns.
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  int rc = Spawn(path, argv, &pid);
  if (rc != 0) return SystemError("start", path, rc);
  return {};
}

namespace {

// A folder that is this user's own: not a link, owned by this user, and
// writable by no one else.
Error checkPrivate(const std::string& dir) {
  struct stat st{};
  // lstat looks at the name itself; stat would follow a link and report the folder behind it.
  if (::lstat(dir.c_str(), &st) != 0) return LastSystemError("lstat", dir);
  if (!S_ISDIR(st.st_mode)) {
    return Error::Plain("SystemError",
                        dir + ": is not a folder (a link or file is where the agent's own folder belongs)");
  }
  if (st.st_uid != ::geteuid()) {
    return Error::Plain(ErrorKind::PermissionDenied, "SystemError",
                        dir + ": belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  // 022 is the write bit of group and others: 0755 passes, 0775 leaves 020 and is refused.
  if ((st.st_mode & 022) != 0) {
    return Error::Plain(ErrorKind::PermissionDenied, "SystemError", dir + ": other users may write it");
  }
  return {};
}

// The home folder the user database names for this user.
std::string registeredHome() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  return {};
}

std::string homeFolder() {
  // A relative HOME is passed over like a missing one, so the result does not depend on the
  // working directory.
  if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
  return registeredHome();
}

}  // namespace

Result<std::string> PrivateFolder(PrivateUse use, Make make) {
  std::string base;
  if (use == PrivateUse::Locks) {
    const std::string home = registeredHome();
    if (home.empty()) return std::unexpected(Error::Plain("SystemError", "no home folder: the user has none"));
    base = home + "/.local/state";
  } else if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') {
    base = s;
  } else if (std::string home = homeFolder(); !home.empty()) {
    base = home + "/.local/state";
  } else {
    return std::unexpected(Error::Plain("SystemError", "no home folder: HOME is not set and the user has none"));
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string dir = base + "/kelvora-tools";
  if (make == Make::No) {
    struct stat st{};
    // Only a missing folder skips the check; after any other lstat failure checkPrivate fails too
    // and reports it.
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return dir;
    if (Error e = checkPrivate(dir)) return std::unexpected(e);
    return dir;
  }
  if (Error e = MakeDirs(base)) return std::unexpected(e);
  // EEXIST is fine, as on every later start or when another process makes the folder first; mode
  // 0700 applies only to a new folder, so the check below must follow.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(LastSystemError("mkdir", dir));
  if (Error e = checkPrivate(dir)) return std::unexpected(e);
  return dir;
}

std::int64_t CurrentProcessId() { return ::getpid(); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // With argc 0 both ends are argv and the list is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace kelvora::platform
