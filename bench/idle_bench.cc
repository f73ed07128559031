// The built agent at rest: two GET workers (client certificate, one poll
// an hour, the first made at start) and two POST workers watching their
// request folders, left alone for 20 s, beside one curl process holding one
// open transfer (a service that stops sending half-way) for the same time.
// For each: system calls made in those 20 s (strace -c), CPU, resident and
// private memory (VmRSS, RssAnon) and threads.
//
//   build/bench/idle_bench [seconds]
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "bench/bench_support.h"
#include "tools/service/service.h"

using namespace kelvora::bench;

namespace {

struct Rest {
  long syscalls = -1;  // -1: strace could not watch it
  double cpu = 0;
  long rssKiB = 0, anonKiB = 0, threads = 0;
};

// The system calls of `pid` and its tasks over `seconds`, by strace -c
// (-1 when strace cannot watch the process). strace writes no table at all
// for a process that made no call.
long countSyscalls(pid_t pid, int seconds, const fs::path& out) {
  const fs::path err = out.string() + ".err";
  const std::string cmd = "timeout -s INT " + std::to_string(seconds) + " strace -c -f -o " + out.string() + " -p " +
                          std::to_string(pid) + " >/dev/null 2>" + err.string();
  (void)std::system(cmd.c_str());
  const std::string diagnostics = ReadAll(err);
  if (diagnostics.find("attached") == std::string::npos) return -1;  // never watched it
  std::istringstream in(ReadAll(out));
  for (std::string line; std::getline(in, line);) {
    if (line.find("total") == std::string::npos) continue;
    std::istringstream cols(line);
    std::string pct, secs, usecs;
    long calls = 0;
    if (cols >> pct >> secs >> usecs >> calls) return calls;
  }
  return 0;
}

Rest watch(pid_t pid, int seconds, const fs::path& out) {
  Rest r;
  const double cpu0 = ProcessCpu(pid);
  r.syscalls = countSyscalls(pid, seconds, out);
  r.cpu = ProcessCpu(pid) - cpu0;
  r.rssKiB = StatusValue(pid, "VmRSS");
  r.anonKiB = StatusValue(pid, "RssAnon");
  r.threads = StatusValue(pid, "Threads");
  return r;
}

void print(const char* who, const Rest& r) {
  std::printf("%-8s %10ld %10.3f %10ld %10ld %8ld\n", who, r.syscalls, r.cpu, r.rssKiB, r.anonKiB, r.threads);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 20;
  const fs::path dir = WorkFolder("kelvora-idle-bench");
  for (const char* d : {"req1", "req2", "res", "bak"}) fs::create_directories(dir / d);
  const std::string pki = (dir / "pki").string();
  if (!MakePKI(pki, 10002)) return 1;
  setenv("SSL_CERT_FILE", (pki + "/ca.pem").c_str(), 1);
  kelvora::testsvc::Service svc({true, pki + "/server.pem", pki + "/server.key", pki + "/ca.pem", 3600});
  kelvora::testsvc::Route answer;
  answer.body = "<a/>";
  svc.Set("GET", "/poll", answer);
  kelvora::testsvc::Route stall;
  stall.body = std::string(1 << 20, 's');
  stall.stallBody = true;
  svc.Set("GET", "/stall", stall);
  const std::string base = "https://127.0.0.1:" + std::to_string(svc.Start());

  auto get = [&](const char* title) {
    return std::string(R"({"title": ")") + title + R"(", "url": ")" + base + R"(/poll", "interval_sec": 3600,
        "request": {"type": "GET_FILE"}, "response": {"type": "single", "folder": "${exec_folder}/res",
        "file": {"prefix": ")" +
           title + R"("}}})";
  };
  auto post = [&](const char* title, const char* folder) {
    return std::string(R"({"title": ")") + title + R"(", "url": ")" + base + R"(/up", "request": {"type": "POST_FILE",
        "file": {"folder": "${exec_folder}/)" +
           folder + R"(", "folder_bak": "${exec_folder}/bak",
        "infos": [{"content_type": "application/xml", "ext": ".xml"}]}},
        "response": {"type": "single", "folder": "${exec_folder}/res"}})";
  };
  std::ofstream(dir / "kelvora-tools.json") << R"({"init": true, "log": {"filename": "${exec_folder}/a.log"},
      "thread_global": {"clinic_id": 10002, "request": {"dat_file": "${exec_folder}/kelvora-tools.dat"}},
      "threads": [)" << get("g1") << "," << get("g2")
                                            << "," << post("p1", "req1") << "," << post("p2", "req2") << "]}";
  if (!WriteContainer(pki, 10002, dir / "kelvora-tools.dat")) return 1;
  pid_t agent = StartAgent(dir);
  if (!WaitFor([&] { return svc.RequestCount("/poll") >= 2; }, 30)) {
    StopProcess(agent);
    return 1;
  }

  std::fflush(stdout);
  pid_t curl = fork();
  if (curl == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(1);
    const std::string ca = pki + "/ca.pem", url = base + "/stall";
    execlp("curl", "curl", "-s", "--noproxy", "*", "--cacert", ca.c_str(), "--cert", (pki + "/client.pem").c_str(),
           "--key", (pki + "/client.key").c_str(), "-o", "/dev/null", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Both settle: the agent's first polls written, curl's transfer stalled.
  WaitFor([&] { return svc.RequestCount("/stall") >= 1; }, 30);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  auto agentRest = std::async(std::launch::async, [&] { return watch(agent, seconds, dir / "agent.strace"); });
  Rest curlRest = watch(curl, seconds, dir / "curl.strace");
  Rest ours = agentRest.get();
  StopProcess(curl);
  StopProcess(agent);
  svc.Stop();
  if (!std::getenv("KELVORA_BENCH_KEEP")) fs::remove_all(dir);

  std::printf("%d s at rest:\n%-8s %10s %10s %10s %10s %8s\n", seconds, "", "syscalls", "CPU s", "RSS KiB", "anon KiB",
              "threads");
  print("agent", ours);
  print("curl", curlRest);
  std::printf(
      "agent: system calls %ld (goal 0: %s), private memory %ld KiB (goal 2048: %s), "
      "resident %.2f x curl (goal 1.0: %s)\n",
      ours.syscalls, ours.syscalls == 0 ? "met" : "NOT met", ours.anonKiB, ours.anonKiB <= 2048 ? "met" : "NOT met",
      static_cast<double>(ours.rssKiB) / static_cast<double>(curlRest.rssKiB),
      ours.rssKiB <= curlRest.rssKiB ? "met" : "NOT met");
  Row("system calls at rest (20 s)", static_cast<double>(ours.syscalls), "0", ours.syscalls == 0);
  Row("private memory at rest (MiB)", static_cast<double>(ours.anonKiB) / 1024, "<= 2", ours.anonKiB <= 2048);
  Row("resident memory at rest: agent / curl", static_cast<double>(ours.rssKiB) / static_cast<double>(curlRest.rssKiB),
      "<= 1.0", ours.rssKiB <= curlRest.rssKiB);
  return 0;
}
