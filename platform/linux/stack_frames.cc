#include "platform/stack_frames.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/file_handles.h"
#include "platform/posix/io.h"

namespace kelvora::platform {
namespace {

using namespace std::chrono;

// Answers kept, at most this many (a few hundred bytes each); all are
// forgotten when it is reached.
constexpr std::size_t kMaxKept = 4096;
// After a child that did not answer, none is started for this long (a child
// that cannot answer should not hold every stack text up by its time-out).
constexpr minutes kRestAfterFailure{1};

struct Child {
  milliseconds delay{0};
  milliseconds limit{5000};
};

std::mutex g_mu;
std::map<std::uintptr_t, base::FrameInfo> g_kept;
Child g_child;
steady_clock::time_point g_restUntil{};
std::atomic<int> g_started{0};
std::atomic<bool> g_ending{false};

// "file\0line\0function\0" per frame.
std::string encode(const std::vector<base::FrameInfo>& infos) {
  std::string out;
  for (const auto& i : infos) {
    for (const std::string& field : {i.file, std::to_string(i.line), i.function}) {
      out += field;
      out += '\0';
    }
  }
  return out;
}

bool decode(const std::string& in, std::size_t count, std::vector<base::FrameInfo>& infos) {
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t end = in.find('\0', at);
    if (end == std::string::npos) return false;
    fields.push_back(in.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() != 3 * count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    base::FrameInfo info{fields[3 * i], 0, fields[3 * i + 2]};
    char* end = nullptr;
    info.line = std::strtoull(fields[3 * i + 1].c_str(), &end, 10);
    if (fields[3 * i + 1].empty() || *end != '\0') return false;
    infos.push_back(std::move(info));
  }
  return true;
}

// Reads what the child writes until it closes its end or `deadline` passes.
bool readAll(int fd, steady_clock::time_point deadline, std::string& out) {
  char buf[16384];
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0 || g_ending.load()) return false;
    // In slices, so that an ending process stops waiting at once.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 20)));
    if (ready == 0) continue;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The child: a copy of this process at the same addresses. Only the task
// that forked runs in it; it reads the tables, writes and ends without the
// process's exit handlers.
[[noreturn]] void answer(int fd, const std::vector<std::uintptr_t>& pcs, milliseconds delay, milliseconds limit,
                         pid_t parent) {
  // It dies with the agent, and by itself past its time limit (SIGALRM's
  // default action), whatever lock it may wait for: a child copied while
  // another task held one never wakes.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);  // the agent ended before the line above
  ::signal(SIGALRM, SIG_DFL);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  ::alarm(static_cast<unsigned>(duration_cast<seconds>(limit).count()) + 1);
  // Nothing the agent holds open stays held by the child: an instance
  // lock would outlive a restart, a listening socket its closing.
  const auto closeFrom = [](unsigned first, unsigned last) {
    if (first > last || ::close_range(first, last, 0) == 0) return;
    const long most = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (long i = first; i <= std::min<long>(last, most); ++i) ::close(static_cast<int>(i));
  };
  closeFrom(3, static_cast<unsigned>(fd) - 1);
  closeFrom(static_cast<unsigned>(fd) + 1, ~0U);
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  const std::string out = encode(base::LookUpFramesHere(pcs));
  WriteAll(fd, out);
  ::_exit(0);
}

// Looks `pcs` up in a child; false when it could not be started or did not
// answer in time (then it is stopped).
bool lookUpInChild(const std::vector<std::uintptr_t>& pcs, const Child& child, std::vector<base::FrameInfo>& infos) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  os::Handle readEnd(fds[0]), writeEnd(fds[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    readEnd.reset();
    answer(static_cast<int>(writeEnd.get()), pcs, child.delay, child.limit, parent);
  }
  writeEnd.reset();
  if (pid < 0) return false;
  std::string out;
  const bool whole = readAll(static_cast<int>(readEnd.get()), steady_clock::now() + child.limit, out);
  readEnd.reset();
  if (!whole) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return whole && WIFEXITED(status) && WEXITSTATUS(status) == 0 && decode(out, pcs.size(), infos);
}

// What the dynamic symbol table and the module name without the tables.
base::FrameInfo nameWithoutTables(std::uintptr_t pc) {
  base::FrameInfo info;
  Dl_info dl{};
  if (::dladdr(reinterpret_cast<void*>(pc), &dl) == 0) return info;
  if (dl.dli_sname) {
    int rc = 0;
    char* plain = abi::__cxa_demangle(dl.dli_sname, nullptr, nullptr, &rc);
    info.function = rc == 0 && plain ? plain : dl.dli_sname;
    std::free(plain);
    return info;
  }
  if (dl.dli_fname) {
    std::string module = dl.dli_fname;
    module = module.substr(module.rfind('/') + 1);
    char hex[32];
    std::snprintf(hex, sizeof hex, "+0x%llx",
                  static_cast<unsigned long long>(pc + 1 - reinterpret_cast<std::uintptr_t>(dl.dli_fbase)));
    info.function = module + hex;
  }
  return info;
}

}  // namespace

std::vector<base::FrameInfo> LookUpFrames(const std::vector<std::uintptr_t>& pcs) {
  std::lock_guard lock(g_mu);
  std::vector<std::uintptr_t> unknown;
  for (std::uintptr_t pc : pcs) {
    if (!g_kept.count(pc)) unknown.push_back(pc);
  }
  if (!unknown.empty() && !g_ending.load() && steady_clock::now() >= g_restUntil) {
    std::vector<base::FrameInfo> found;
    ++g_started;
    if (lookUpInChild(unknown, g_child, found)) {
      if (g_kept.size() + found.size() > kMaxKept) g_kept.clear();
      for (std::size_t i = 0; i < unknown.size(); ++i) g_kept[unknown[i]] = std::move(found[i]);
    } else {
      g_restUntil = steady_clock::now() + kRestAfterFailure;
    }
  }
  std::vector<base::FrameInfo> infos;
  infos.reserve(pcs.size());
  for (std::uintptr_t pc : pcs) {
    auto it = g_kept.find(pc);
    infos.push_back(it != g_kept.end() ? it->second : nameWithoutTables(pc));
  }
  return infos;
}

void StopLookingFramesApart() { g_ending.store(true); }

std::string ModuleAndOffset(std::uintptr_t) { return {}; }

void SetFrameChildForTesting(std::chrono::milliseconds delay, std::chrono::milliseconds limit) {
  std::lock_guard lock(g_mu);
  g_child = {delay, limit};
  g_kept.clear();
  g_restUntil = {};
  g_started = 0;
  g_ending = false;
}

int FrameChildrenForTesting() { return g_started.load(); }

}  // namespace kelvora::platform
