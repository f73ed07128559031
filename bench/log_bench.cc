// Log throughput: records with five attributes written by one task and by
// four tasks to the file logger through the rotating writer, against spdlog's
// rotating file sink writing the same text, in the same run. Both format the
// time and the attributes themselves; both rotate at 4 MiB. Each measurement
// runs in a child process of its own, so its peak memory is its own; the two
// sides take turns going first over several rounds, and the median round of
// each side is compared.
//
//   make bench     (or build/bench/log_bench [records-per-task])
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "log/logger.h"
#include "log/rotating_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Timed until every record has reached the file (`flush`).
template <class F, class G>
double recordsPerSecond(int tasks, int perTask, F&& writeOne, G&& flush) {
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < tasks; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < perTask; ++i) writeOne(t, i);
    });
  }
  for (auto& th : ts) th.join();
  flush();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return tasks * static_cast<double>(perTask) / secs;
}

struct Run {
  double rate = 0;
  long peakKiB = 0;
};

// Runs `measure` in a child process: its result and the child's peak RSS.
template <class F>
Run inChild(F measure) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    double r = measure();
    (void)!write(fds[1], &r, sizeof r);
    _exit(0);
  }
  close(fds[1]);
  Run run;
  if (read(fds[0], &run.rate, sizeof run.rate) != sizeof run.rate) run.rate = 0;
  close(fds[0]);
  rusage ru{};
  int status = 0;
  wait4(pid, &status, 0, &ru);
  run.peakKiB = ru.ru_maxrss;
  return run;
}

const std::string kFilename = "/受付ファイル_0001.xml";

double ours(const fs::path& dir, int tasks, int perTask) {
  auto writer = std::make_shared<kelvora::log::RotatingWriter>(
      kelvora::log::RotatingWriter::Options{(dir / "agent.log").string(), 4, 5, {}});
  kelvora::log::Logger logger(
      -4, [writer](std::string_view l) { writer->Write(l); }, kelvora::log::Logger::Locking::BySink);
  return recordsPerSecond(
      tasks, perTask,
      [&](int t, int i) {
        logger.Info("worker", "filename", kFilename, "no", static_cast<std::int64_t>(i), "filesize", 1024, "task", t,
                    "retry", "1/10");
      },
      [&] { writer->Flush(); });
}

double theirs(const fs::path& dir, int tasks, int perTask) {
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "agent.log").string(), 4 * 1024 * 1024, 5);
  spdlog::logger logger("bench", sink);
  logger.set_pattern("time=%Y-%m-%dT%H:%M:%S.%e%z level=%^%L%$ %v");
  logger.set_level(spdlog::level::debug);
  return recordsPerSecond(
      tasks, perTask,
      [&](int t, int i) {
        logger.info("msg=worker filename={} no={} filesize={} task={} retry={}", kFilename, i, 1024, t, "1/10");
      },
      [&] { logger.flush(); });
}

}  // namespace

int main(int argc, char** argv) {
  int perTask = argc > 1 ? std::stoi(argv[1]) : 200000;
  constexpr int kRounds = 5;
  const fs::path dir = kelvora::bench::WorkFolder("kelvora-log-bench");
  std::printf("%-6s %14s %14s %7s %12s %12s\n", "tasks", "ours rec/s", "spdlog rec/s", "ratio", "ours peak",
              "spdlog peak");
  for (int tasks : {1, 4}) {
    std::vector<double> a, b;
    long aPeak = 0, bPeak = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (int side = 0; side < 2; ++side) {
        const bool oursNow = (side == 0) == (round % 2 == 0);  // who goes first alternates
        fs::remove_all(dir);
        fs::create_directories(dir);
        Run r = inChild([&] { return oursNow ? ours(dir, tasks, perTask) : theirs(dir, tasks, perTask); });
        (oursNow ? a : b).push_back(r.rate);
        long& peak = oursNow ? aPeak : bPeak;
        peak = std::max(peak, r.peakKiB);
      }
    }
    const double am = kelvora::bench::Summarise(a).median, bm = kelvora::bench::Summarise(b).median;
    std::printf("%-6d %14.0f %14.0f %7.2f %9ld KiB %9ld KiB\n", tasks, am, bm, am / bm, aPeak, bPeak);
    const std::string n = std::to_string(tasks) + (tasks == 1 ? " task" : " tasks");
    kelvora::bench::Row("log records/s, " + n + ": ours / spdlog", am / bm);
    kelvora::bench::Row("log peak memory, " + n + ": ours / spdlog",
                        static_cast<double>(aPeak) / static_cast<double>(bPeak));
  }
  fs::remove_all(dir);
  return 0;
}
