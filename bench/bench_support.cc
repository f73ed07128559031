/*
 * Runs the agent under test as a child process and reads its memory, thread and CPU figures from
 * /proc while it lives. A benchmark makes a work folder, puts the configuration in it, starts the
 * agent there and stops it by pid. Pids started here stay in one shared list until they are
 * stopped, and an exit handler kills whatever is left on it.
 */
#include "bench/bench_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "conf/client_builder.h"
#include "crypto/container.h"

namespace kelvora::bench {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The colon keeps a key from matching a longer name that begins with it. stol skips the blanks and
// stops at the unit, so "VmRSS:   1234 kB" gives 1234.
long StatusValue(pid_t pid, const std::string& key) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

double ProcessCpu(pid_t pid) {
  // The scheduler's nanoseconds of each live task (the clock-tick figures of
  // /proc/<pid>/stat are too coarse for a few milliseconds).
  double total = 0;
  // With the error code, a process already gone gives an empty range and a total of 0 instead of
  // an exception.
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(ReadAll(task.path() / "schedstat"));
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

namespace {
// Agents started and not yet stopped: a benchmark that gives up early leaves
// none running.
std::vector<pid_t>& running() {
  static auto* pids = [] {
    auto* v = new std::vector<pid_t>;
    std::atexit([] {
      for (pid_t pid : running()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    });
    // Never freed, so the list is still there when the exit handler walks it.
    return v;
  }();
  return *pids;
}
}  // namespace

fs::path WorkFolder(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

pid_t StartAgent(const fs::path& dir) {
  fs::copy_file(KELVORA_AGENT, dir / "kelvora-tools", fs::copy_options::overwrite_existing);
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // The agent ends with the benchmark, however that ends.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1) _exit(1);
    if (chdir(dir.c_str()) != 0 || !freopen("/dev/null", "w", stdout)) _exit(1);
    execl((dir / "kelvora-tools").c_str(), "kelvora-tools", static_cast<char*>(nullptr));
    // _exit skips the inherited exit handler, which would kill the other agents on the child's
    // copy of the list.
    _exit(127);
  }
  if (pid > 0) running().push_back(pid);
  return pid;
}

void StopProcess(pid_t pid) {
  // A failed fork gives -1, and kill(-1) would signal every process it may.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::erase(running(), pid);
}

bool WaitForWatch(const fs::path& dir) {
  for (int i = 0; i < 200; ++i) {
    std::ofstream(dir / "req" / ("probe" + std::to_string(i)));
    if (WaitFor([&] { return ReadAll(dir / "a.log").find("fileinfo=false") != std::string::npos; }, 1)) return true;
  }
  return false;
}

bool MakePKI(const std::string& dir, std::int64_t clinic) {
  std::string cmd = "'" KELVORA_SOURCE_DIR "/tools/make-certs.sh' '" + dir + "' " + std::to_string(clinic) + " '" +
                    conf::DefaultPassword(clinic) + "'";
  return std::system(cmd.c_str()) == 0;
}

bool WriteContainer(const std::string& pkiDir, std::int64_t clinic, const fs::path& datFile) {
  crypto::Init(clinic);
  std::string sealed = crypto::Encrypt(ReadAll(pkiDir + "/client.p12"));
  std::ofstream out(datFile, std::ios::binary);
  out << sealed;
  return static_cast<bool>(out);
}

void Row(const std::string& measure, double value, const std::string& goal, bool met) {
  std::printf("row\t%s\t%.2f\t%s\t%s\n", measure.c_str(), value, goal.c_str(), met ? "met" : "NOT met");
}

void Row(const std::string& measure, double value) { std::printf("row\t%s\t%.2f\t-\t-\n", measure.c_str(), value); }

Summary Summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // Sorted 1, 2, 4, 9 gives (2 + 4) / 2 = 3; an odd count takes the middle value.
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

}  // namespace kelvora::bench
