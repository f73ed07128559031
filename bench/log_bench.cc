// Log throughput: records with five attributes written by one task and by
// four tasks to the file logger through the rotating writer, against spdlog's
// rotating file sink writing the same text, in the same run. Both format the
// time and the attributes themselves; both rotate at 4 MiB. The two take
// turns over several rounds and each keeps its best round, so a noisy moment
// on the machine does not decide the ratio.
//
//   make bench     (or build/bench/log_bench [records-per-task])
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "log/rotating_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

int main(int argc, char** argv) {
  int perTask = argc > 1 ? std::stoi(argv[1]) : 200000;
  constexpr int kRounds = 5;
  fs::path dir = fs::temp_directory_path() / "kelvora-log-bench";
  const std::string filename = "/受付ファイル_0001.xml";
  std::printf("%-8s %16s %16s %8s\n", "tasks", "ours rec/s", "spdlog rec/s", "ratio");
  for (int tasks : {1, 4}) {
    double a = 0, b = 0;
    for (int round = 0; round < kRounds; ++round) {
      fs::remove_all(dir);
      fs::create_directories(dir / "ours");
      fs::create_directories(dir / "spdlog");
      {
        auto writer = std::make_shared<kelvora::log::RotatingWriter>(
            kelvora::log::RotatingWriter::Options{(dir / "ours" / "agent.log").string(), 4, 5, {}});
        kelvora::log::Logger ours(-4, [writer](std::string_view l) { writer->Write(l); },
                                  kelvora::log::Logger::Locking::BySink);
        a = std::max(a, recordsPerSecond(tasks, perTask, [&](int t, int i) {
          ours.Info("worker", "filename", filename, "no", static_cast<std::int64_t>(i), "filesize", 1024, "task", t,
                    "retry", "1/10");
        }, [&] { writer->Flush(); }));
      }
      {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (dir / "spdlog" / "agent.log").string(), 4 * 1024 * 1024, 5);
        spdlog::logger theirs("bench", sink);
        theirs.set_pattern("time=%Y-%m-%dT%H:%M:%S.%e%z level=%^%L%$ %v");
        theirs.set_level(spdlog::level::debug);
        b = std::max(b, recordsPerSecond(tasks, perTask, [&](int t, int i) {
          theirs.info("msg=worker filename={} no={} filesize={} task={} retry={}", filename, i, 1024, t, "1/10");
        }, [&] { theirs.flush(); }));
      }
    }
    std::printf("%-8d %16.0f %16.0f %8.2f\n", tasks, a, b, a / b);
  }
  fs::remove_all(dir);
  return 0;
}
