// One prune of a backup folder of 100,000 files (a fifth of them in
// subfolders) down to 10,000: our deleteBakFiles against
//   find -type f -printf '%T@ %p\n' | sort -n | head -n 90000 | cut -d' ' -f2- | xargs rm
// on the same tree, in one run. Each side runs as a program of its own (ours
// is this program started again), so both sides' wall time and peak memory
// (max RSS, by the same wait4 accounting) are their own. The sides take
// turns going first over three rounds; the medians are compared.
//
//   build/bench/prune_bench [files]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "log/log.h"
#include "main/prune.h"

namespace fs = std::filesystem;

namespace {

void makeTree(const fs::path& root, int files) {
  fs::remove_all(root);
  fs::create_directories(root);
  for (int d = 0; d < 20; ++d) fs::create_directories(root / ("sub" + std::to_string(d)));
  for (int i = 0; i < files; ++i) {
    fs::path p = (i % 5 == 0) ? root / ("sub" + std::to_string(i % 20)) / ("f" + std::to_string(i))
                              : root / ("f" + std::to_string(i));
    std::ofstream(p) << i;
    // Distinct times, in an order unrelated to the names.
    long t = 1700000000L + (static_cast<long>(i) * 7919) % files;
    timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
}

struct Run {
  double seconds;
  long maxRssKiB;
};

// Runs a program and gives its wall time and peak memory.
Run runProgram(const std::vector<std::string>& argv) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), ru.ru_maxrss};
}

std::size_t countFiles(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--ours") {
    kelvora::shell::deleteBakFiles(argv[2], std::stoi(argv[3]));
    return 0;
  }
  const int files = argc > 1 ? std::stoi(argv[1]) : 100000;
  const int keep = files / 10;
  const fs::path root = kelvora::bench::WorkFolder("kelvora-prune-bench");
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string cmd = "cd '" + root.string() + "' && find . -type f -printf '%T@ %p\\n' | sort -n | head -n " +
                          std::to_string(files - keep) + " | cut -d' ' -f2- | xargs rm";
  std::vector<double> oursTime, pipeTime, oursRss, pipeRss;
  bool allKept = true;
  for (int round = 0; round < 3; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool oursNow = (side == 0) == (round % 2 == 0);
      makeTree(root, files);
      Run r = oursNow ? runProgram({self, "--ours", root.string(), std::to_string(keep)})
                      : runProgram({"/bin/sh", "-c", cmd});
      allKept = allKept && countFiles(root) == static_cast<std::size_t>(keep);
      (oursNow ? oursTime : pipeTime).push_back(r.seconds);
      (oursNow ? oursRss : pipeRss).push_back(static_cast<double>(r.maxRssKiB));
    }
  }
  fs::remove_all(root);
  using kelvora::bench::Summarise;
  std::printf("%-10s %10s %14s\n", "median", "seconds", "max RSS KiB");
  std::printf("%-10s %10.3f %14.0f\n", "ours", Summarise(oursTime).median, Summarise(oursRss).median);
  std::printf("%-10s %10.3f %14.0f\n", "pipeline", Summarise(pipeTime).median, Summarise(pipeRss).median);
  std::printf("time ratio (ours / pipeline): %.2f; memory ratio: %.2f; %d files left each time: %s\n",
              Summarise(oursTime).median / Summarise(pipeTime).median,
              Summarise(oursRss).median / Summarise(pipeRss).median, keep, allKept ? "yes" : "NO");
  kelvora::bench::Row("prune 100,000 files to 10,000: time ours / pipeline",
                      Summarise(oursTime).median / Summarise(pipeTime).median);
  kelvora::bench::Row("prune: peak memory ours / pipeline", Summarise(oursRss).median / Summarise(pipeRss).median);
  return allKept ? 0 : 1;
}
