// Upload benchmarks of the built agent, one run:
//  1. latency from a complete file's arrival in the request folder to the
//     start of its upload (the settle pauses make the floor about 1.2 s);
//  2. the agent's peak memory while handling a 100 MiB request file,
//     against the file's size.
//
//   build/bench/upload_bench
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/service/service.h"

namespace fs = std::filesystem;
using namespace std::chrono;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long statusKiB(pid_t pid, const std::string& key) {
  std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

template <class F>
bool waitFor(F cond, int seconds) {
  auto end = steady_clock::now() + std::chrono::seconds(seconds);
  while (steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return cond();
}

int main() {
  fs::path dir = fs::temp_directory_path() / "kelvora-upload-bench";
  fs::remove_all(dir);
  for (const char* d : {"req", "req_bak", "res", "staging"}) fs::create_directories(dir / d);
  kelvora::testsvc::Service svc({});
  kelvora::testsvc::Route ok;
  ok.body = "<ok/>";
  svc.Set("POST", "/up", ok);
  int port = svc.Start();
  fs::copy_file(KELVORA_AGENT, dir / "kelvora-tools");
  std::ofstream(dir / "kelvora-tools.json") << R"({"init": true, "log": {"filename": "${exec_folder}/a.log", "level": "debug"},
    "threads": [{"title": "up", "url": "http://127.0.0.1:)" << port << R"(/up", "request": {"type": "POST_FILE",
      "file": {"folder": "${exec_folder}/req", "folder_bak": "${exec_folder}/req_bak",
               "infos": [{"error_level": "info", "content_type": "application/octet-stream", "ext": ".bin"}]}},
      "response": {"type": "single", "folder": "${exec_folder}/res", "file": {"prefix": "aM"}}}]})";
  std::fflush(stdout);
  pid_t agent = fork();
  if (agent == 0) {
    if (chdir(dir.c_str()) != 0 || !freopen("/dev/null", "w", stdout)) _exit(1);
    execl((dir / "kelvora-tools").c_str(), "kelvora-tools", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the watch sees changes.
  for (int i = 0; i < 200; ++i) {
    std::ofstream(dir / "req" / ("probe" + std::to_string(i)));
    if (waitFor([&] { return readAll(dir / "a.log").find("fileinfo=false") != std::string::npos; }, 1)) break;
  }

  // 1. Latency.
  std::vector<double> lat;
  for (int i = 0; i < 10; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    std::ofstream(dir / "staging" / name) << std::string(4096, 'x');
    std::size_t before = svc.RequestCount("/up");
    auto t0 = system_clock::now();
    fs::rename(dir / "staging" / name, dir / "req" / name);
    if (!waitFor([&] { return svc.RequestCount("/up") > before; }, 30)) return 1;
    lat.push_back(duration<double>(svc.Requests().back().at - t0).count());
    waitFor([&] { return fs::exists(dir / "req_bak" / name); }, 10);
  }
  double sum = 0, lo = 1e9, hi = 0;
  for (double l : lat) sum += l, lo = std::min(lo, l), hi = std::max(hi, l);
  std::printf("arrival to upload: mean %.3f s, min %.3f s, max %.3f s over %zu files (floor about 1.2 s)\n",
              sum / static_cast<double>(lat.size()), lo, hi, lat.size());

  // 2. Peak memory for a 100 MiB file.
  constexpr long kSize = 100L * 1024 * 1024;
  long base = statusKiB(agent, "VmHWM");
  {
    std::ofstream big(dir / "staging" / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'b');
    for (long i = 0; i < kSize / (1 << 20); ++i) big << chunk;
  }
  fs::rename(dir / "staging" / "big.bin", dir / "req" / "big.bin");
  if (!waitFor([&] { return fs::exists(dir / "req_bak" / "big.bin") && !fs::exists(dir / "req" / "big.bin"); }, 120)) {
    return 1;
  }
  long peak = statusKiB(agent, "VmHWM");
  std::printf("100 MiB file: agent peak RSS %ld KiB (before %ld KiB), growth %.2f x the file size\n", peak, base,
              static_cast<double>(peak - base) * 1024.0 / static_cast<double>(kSize));

  kill(agent, SIGKILL);
  waitpid(agent, nullptr, 0);
  svc.Stop();
  fs::remove_all(dir);
  return 0;
}
