// What the benchmarks share: the built agent as a child process, its
// figures from /proc, a throw-away PKI with the agent's certificate
// container, and the summary of repeated measurements.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvora::bench {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p);

// A figure of /proc/<pid>/status in KiB (VmHWM, VmRSS, RssAnon) or a count
// (Threads); -1 when it is not there.
long StatusValue(pid_t pid, const std::string& key);
// CPU seconds of a running process's live tasks.
double ProcessCpu(pid_t pid);

// Polls `cond` every 5 ms for at most `seconds`.
template <class F>
bool WaitFor(F cond, double seconds);

// A fresh folder of this run under the temporary folder (runs side by side
// do not share one); the caller removes it.
fs::path WorkFolder(const std::string& name);

// Copies the built agent into `dir` and starts it there (standard output
// to /dev/null; it is killed when the benchmark ends); the configuration is the caller's kelvora-tools.json.
pid_t StartAgent(const fs::path& dir);
void StopProcess(pid_t pid);
// Waits until the watch of an agent started in `dir` (its upload worker
// watching `dir`/req, debug records in `dir`/a.log) sees changes: files that
// are no request go in until the record of one shows.
bool WaitForWatch(const fs::path& dir);

// A PKI of tools/make-certs.sh in `dir` for `clinic` (client.p12 under the
// clinic's default password), and the agent's container of it at `datFile`.
bool MakePKI(const std::string& dir, std::int64_t clinic);
bool WriteContainer(const std::string& pkiDir, std::int64_t clinic, const fs::path& datFile);

// One row of `make bench`'s table: a tab-separated line starting "row",
// with the figure, its goal ("-" for none) and whether the goal is met.
void Row(const std::string& measure, double value, const std::string& goal, bool met);
void Row(const std::string& measure, double value);

struct Summary {
  double min = 0, median = 0, max = 0;
};
Summary Summarise(std::vector<double> values);

}  // namespace kelvora::bench

#include <chrono>
#include <thread>

template <class F>
bool kelvora::bench::WaitFor(F cond, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}
