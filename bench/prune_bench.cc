// One prune of a backup folder of 100,000 files (a fifth of them in
// subfolders) down to 10,000: our deleteBakFiles against
//   find -type f -printf '%T@ %p\n' | sort -n | head -n 90000 | cut -d' ' -f2- | xargs rm
// on the same tree, in one run. Each side runs in a child process, so its
// wall time and peak memory (max RSS) are its own.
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

#include "log/log.h"
#include "main/prune.h"

namespace fs = std::filesystem;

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

template <class F>
Run inChild(F&& body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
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

int main(int argc, char** argv) {
  int files = argc > 1 ? std::stoi(argv[1]) : 100000;
  int keep = files / 10;
  fs::path root = fs::temp_directory_path() / "kelvora-prune-bench";

  makeTree(root, files);
  Run ours = inChild([&] { kelvora::shell::deleteBakFiles(root.string(), keep); });
  std::size_t leftOurs = countFiles(root);

  makeTree(root, files);
  std::string cmd = "cd '" + root.string() + "' && find . -type f -printf '%T@ %p\\n' | sort -n | head -n " +
                    std::to_string(files - keep) + " | cut -d' ' -f2- | xargs rm";
  Run pipe = inChild([&] { execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr)); });
  std::size_t leftPipe = countFiles(root);
  fs::remove_all(root);

  std::printf("%-10s %10s %14s %8s\n", "", "seconds", "max RSS KiB", "left");
  std::printf("%-10s %10.3f %14ld %8zu\n", "ours", ours.seconds, ours.maxRssKiB, leftOurs);
  std::printf("%-10s %10.3f %14ld %8zu\n", "pipeline", pipe.seconds, pipe.maxRssKiB, leftPipe);
  std::printf("time ratio (ours / pipeline): %.2f\n", ours.seconds / pipe.seconds);
  return leftOurs == static_cast<std::size_t>(keep) ? 0 : 1;
}
