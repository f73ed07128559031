// Transfer benchmarks of the built agent with large files, one run:
//  1. latency from a complete file's arrival in the request folder to the
//     start of its upload (the settle pauses make the floor about 1.2 s):
//     min, median and max of 10 files;
//  2. bursts: 1, 10 and 50 requests dropped together, the time until the
//     last is moved into the backup folder, against the floor (one settle
//     plus one exchange per request, an exchange measured on the single
//     files of 1), and the agent's CPU while 50 settle and go;
//  3. the agent's peak memory while handling a 100 MiB request file with a
//     small answer, against the file's size;
//  4. the same over HTTPS with the client certificate, answered with 100 MiB;
//  5. a poll over HTTPS answered with 100 MiB.
// Each line ends with the goal it is measured against.
//
//   build/bench/upload_bench
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tools/service/service.h"

using namespace kelvora::bench;
using namespace std::chrono;

namespace {

constexpr long kSize = 100L * 1024 * 1024;

void writeFile(const fs::path& p, long size, char fill) {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(1 << 20, fill);
  for (long i = 0; i < size / (1 << 20); ++i) out << chunk;
}

// Peak memory growth of `agent` over what it held before `step`, as a
// multiple of kSize.
template <class F>
double peakGrowth(pid_t agent, F step) {
  long base = StatusValue(agent, "VmHWM");
  if (!step()) return -1;
  return static_cast<double>(StatusValue(agent, "VmHWM") - base) * 1024.0 / static_cast<double>(kSize);
}

std::size_t countFiles(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

const char* verdict(double value, double goal) { return value >= 0 && value <= goal ? "met" : "NOT met"; }

std::string uploadThread(const std::string& url, const std::string& extra) {
  return R"({"title": "up", "url": ")" + url + R"(", )" + extra + R"("request": {"type": "POST_FILE",
      "file": {"folder": "${exec_folder}/req", "folder_bak": "${exec_folder}/req_bak",
               "infos": [{"error_level": "info", "content_type": "application/octet-stream", "ext": ".bin"}]}},
      "response": {"type": "single", "folder": "${exec_folder}/res", "file": {"prefix": "aM", "infixs": ["${seq_no}"]}}})";
}

fs::path agentDir(const fs::path& root, const std::string& name, const std::string& config) {
  fs::path dir = root / name;
  for (const char* d : {"req", "req_bak", "res", "staging"}) fs::create_directories(dir / d);
  std::ofstream(dir / "kelvora-tools.json") << config;
  return dir;
}

}  // namespace

int main() {
  fs::path root = WorkFolder("kelvora-upload-bench");
  int failures = 0;

  // 1, 2 and 3: plain HTTP, small answers.
  {
    kelvora::testsvc::Service svc({});
    kelvora::testsvc::Route ok;
    ok.body = "<ok/>";
    svc.Set("POST", "/up", ok);
    int port = svc.Start();
    fs::path dir = agentDir(root, "http",
                            R"({"init": true, "log": {"filename": "${exec_folder}/a.log", "level": "debug"},
                                "threads": [)" +
                                uploadThread("http://127.0.0.1:" + std::to_string(port) + "/up", "") + "]}");
    pid_t agent = StartAgent(dir);
    if (!WaitForWatch(dir)) return 1;
    std::vector<double> lat, exchange;
    for (int i = 0; i < 10; ++i) {
      std::string name = "f" + std::to_string(i) + ".bin";
      std::ofstream(dir / "staging" / name) << std::string(4096, 'x');
      std::size_t before = svc.RequestCount("/up");
      auto t0 = system_clock::now();
      fs::rename(dir / "staging" / name, dir / "req" / name);
      if (!WaitFor([&] { return svc.RequestCount("/up") > before; }, 30)) return 1;
      const auto uploaded = svc.Requests().back().at;
      lat.push_back(duration<double>(uploaded - t0).count());
      WaitFor([&] { return fs::exists(dir / "req_bak" / name) && !fs::exists(dir / "req" / name); }, 10);
      exchange.push_back(duration<double>(system_clock::now() - uploaded).count());
    }
    Summary s = Summarise(lat);
    std::printf("arrival to upload: min %.3f s, median %.3f s, max %.3f s over %zu files (floor about 1.2 s)\n", s.min,
                s.median, s.max, lat.size());
    Row("arrival to upload (median) / the 1.2 s settle floor", s.median / 1.2);

    // Bursts: every request renamed into the folder at once.
    const double oneExchange = Summarise(exchange).median;
    for (int n : {1, 10, 50}) {
      fs::remove_all(dir / "req_bak");
      fs::create_directories(dir / "req_bak");
      for (int i = 0; i < n; ++i)
        std::ofstream(dir / "staging" / ("b" + std::to_string(i) + ".bin")) << std::string(4096, 'b');
      const double cpu0 = ProcessCpu(agent);
      const auto t0 = steady_clock::now();
      for (int i = 0; i < n; ++i) {
        const std::string name = "b" + std::to_string(i) + ".bin";
        fs::rename(dir / "staging" / name, dir / "req" / name);
      }
      if (!WaitFor([&] { return countFiles(dir / "req_bak") == static_cast<std::size_t>(n); }, 30.0 + 2.0 * n)) {
        std::printf("burst of %d: only %zu moved\n", n, countFiles(dir / "req_bak"));
        return 1;
      }
      const double took = duration<double>(steady_clock::now() - t0).count();
      const double cpu = ProcessCpu(agent) - cpu0;
      const double floor = 1.2 + n * oneExchange;
      const double ratio = took / floor;
      std::printf(
          "burst of %d: last moved after %.3f s; floor %.3f s (1.2 s settle + %d x %.4f s exchange): %.2f x;"
          " agent CPU %.3f s%s\n",
          n, took, floor, n, oneExchange, ratio, cpu,
          n == 50 ? (ratio <= 1.5 ? "; goal 1.5 x: met" : "; goal 1.5 x: NOT met") : "");
      if (n == 50) {
        Row("burst of 50: last moved / (one settle + 50 exchanges)", ratio, "<= 1.5", ratio <= 1.5);
        Row("burst of 50: agent CPU seconds while they settle and go", cpu);
      } else {
        Row("burst of " + std::to_string(n) + ": last moved / (one settle + " + std::to_string(n) + " exchanges)",
            ratio);
      }
    }

    writeFile(dir / "staging" / "big.bin", kSize, 'b');
    double g = peakGrowth(agent, [&] {
      fs::rename(dir / "staging" / "big.bin", dir / "req" / "big.bin");
      return WaitFor([&] { return fs::exists(dir / "req_bak" / "big.bin") && !fs::exists(dir / "req" / "big.bin"); },
                     120);
    });
    std::printf("100 MiB request, small answer (HTTP): peak growth %.2f x the file size\n", g);
    Row("peak memory / size: 100 MiB request, small answer", g);
    StopProcess(agent);
    svc.Stop();
  }

  // 3 and 4: HTTPS with the client certificate; the service answers 100 MiB.
  const std::string pki = (root / "pki").string();
  if (!MakePKI(pki, 10002)) return 1;
  setenv("SSL_CERT_FILE", (pki + "/ca.pem").c_str(), 1);
  kelvora::testsvc::Service svc({true, pki + "/server.pem", pki + "/server.key", pki + "/ca.pem", 30});
  kelvora::testsvc::Route big;
  big.body = std::string(static_cast<std::size_t>(kSize), 'r');
  kelvora::testsvc::Route small;
  small.body = "<small/>";
  svc.Set("POST", "/up", big);
  svc.Set("GET", "/poll", small);
  const std::string base = "https://127.0.0.1:" + std::to_string(svc.Start());
  const std::string global = R"({"init": true, "log": {"filename": "${exec_folder}/a.log", "level": "debug"},
      "thread_global": {"clinic_id": 10002, "request": {"dat_file": "${exec_folder}/kelvora-tools.dat"}}, "threads": [)";
  {
    fs::path dir = agentDir(root, "upload", global + uploadThread(base + "/up", "") + "]}");
    if (!WriteContainer(pki, 10002, dir / "kelvora-tools.dat")) return 1;
    pid_t agent = StartAgent(dir);
    if (!WaitForWatch(dir)) return 1;
    writeFile(dir / "staging" / "big.bin", kSize, 'b');
    double g = peakGrowth(agent, [&] {
      fs::rename(dir / "staging" / "big.bin", dir / "req" / "big.bin");
      return WaitFor([&] { return fs::exists(dir / "req_bak" / "big.bin") && !fs::is_empty(dir / "res"); }, 120);
    });
    std::printf(
        "100 MiB request answered with 100 MiB (HTTPS, client certificate): peak growth %.2f x; goal 2.2 x: %s\n", g,
        verdict(g, 2.2));
    failures += g < 0;
    Row("peak memory / size: 100 MiB request, 100 MiB answer", g, "<= 2.2", g >= 0 && g <= 2.2);
    StopProcess(agent);
  }
  {
    fs::path dir = agentDir(root, "poll", global + R"({"title": "poll", "url": ")" + base + R"(/poll",
        "interval_sec": 1, "request": {"type": "GET_FILE"},
        "response": {"type": "single", "folder": "${exec_folder}/res", "file": {"prefix": "p", "infixs": ["${seq_no}"]}}}]})");
    if (!WriteContainer(pki, 10002, dir / "kelvora-tools.dat")) return 1;
    pid_t agent = StartAgent(dir);
    if (!WaitFor([&] { return !fs::is_empty(dir / "res"); }, 30)) return 1;
    double g = peakGrowth(agent, [&] {
      svc.Set("GET", "/poll", big);
      return WaitFor(
          [&] {
            for (const auto& e : fs::directory_iterator(dir / "res")) {
              if (e.is_regular_file() && static_cast<long>(e.file_size()) == kSize) return true;
            }
            return false;
          },
          60);
    });
    std::printf("poll answered with 100 MiB (HTTPS, client certificate): peak growth %.2f x; goal 1.1 x: %s\n", g,
                verdict(g, 1.1));
    failures += g < 0;
    Row("peak memory / size: poll answered with 100 MiB", g, "<= 1.1", g >= 0 && g <= 1.1);
    StopProcess(agent);
  }
  svc.Stop();
  fs::remove_all(root);
  return failures ? 1 : 0;
}
