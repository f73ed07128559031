// Transfer benchmarks, each measured in one run against the local HTTPS
// service (which runs in a child process, so its CPU is not counted):
//  1. connection reuse: TLS connections opened by 100 polls of one worker;
//  2. poll overhead: CPU time per poll of a 1 KiB answer written as one file,
//     ours against the curl command line doing the same exchange (one
//     process per poll, as a script would, and one process for all polls);
//  3. idle: CPU used by the agent while a worker waits for its next poll.
//
//   build/bench/transfer_bench
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "conf/config.h"
#include "thread/request.h"
#include "tools/service/service.h"

namespace fs = std::filesystem;

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = s.rfind(')');
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int main() {
  fs::path dir = fs::temp_directory_path() / "kelvora-transfer-bench";
  fs::remove_all(dir);
  fs::create_directories(dir / "res");
  std::string certs = (dir / "pki").string();
  if (std::system(("'" KELVORA_SOURCE_DIR "/tools/make-certs.sh' " + certs + " 1 x").c_str()) != 0) return 1;
  setenv("SSL_CERT_FILE", (certs + "/ca.pem").c_str(), 1);

  int port = 0;
  int ready[2];
  if (pipe(ready) != 0) return 1;
  std::fflush(stdout);
  pid_t service = fork();
  if (service == 0) {
    kelvora::testsvc::Service svc({true, certs + "/server.pem", certs + "/server.key", "", 30});
    kelvora::testsvc::Route r;
    r.body = std::string(1024, 'a');
    svc.Set("GET", "/poll", r);
    int p = svc.Start();
    (void)!write(ready[1], &p, sizeof p);
    pause();
    _exit(0);
  }
  if (read(ready[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/poll";

  kelvora::conf::Thread t;
  t.Title = "bench";
  t.URL = url;
  t.Request.TimeoutSec = 30;
  t.Response.Type = "single";
  t.Response.Folder = (dir / "res").string();
  t.Response.File.Prefix = "poll.xml";
  t.Request.HttpClient = kelvora::http::ServiceClient::SkipVerification();

  // 1 and 2: our polls.
  constexpr int kPolls = 100;
  kelvora::thread::requestHttpGet(t, 0);  // warm-up: first connection
  double before = cpuSeconds(RUSAGE_SELF);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPolls; ++i) kelvora::thread::requestHttpGet(t, 0);
  double ours = (cpuSeconds(RUSAGE_SELF) - before) / kPolls;
  double oursWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kPolls;
  std::printf("connection reuse: %d polls opened %ld TLS connection(s)\n", kPolls + 1,
              t.Request.HttpClient->ConnectionsOpened());

  // 2: the curl command line, one process per poll.
  std::string out = (dir / "curl.xml").string();
  before = cpuSeconds(RUSAGE_CHILDREN);
  for (int i = 0; i < kPolls; ++i) {
    std::string cmd = "curl -s -k --noproxy '*' -o " + out + " " + url;
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  double curlEach = (cpuSeconds(RUSAGE_CHILDREN) - before) / kPolls;
  // One curl process for all polls (its connection reused too).
  std::ofstream cfg(dir / "curl.cfg");
  for (int i = 0; i < kPolls; ++i) cfg << "url = \"" << url << "\"\noutput = \"" << out << "\"\n";
  cfg.close();
  before = cpuSeconds(RUSAGE_CHILDREN);
  if (std::system(("curl -s -k --noproxy '*' -K " + (dir / "curl.cfg").string()).c_str()) != 0) return 1;
  double curlOne = (cpuSeconds(RUSAGE_CHILDREN) - before) / kPolls;
  std::printf("poll CPU (1 KiB answer, 1 file): ours %.1f us (wall %.1f us); curl per process %.1f us; "
              "curl one process %.1f us\n",
              ours * 1e6, oursWall * 1e6, curlEach * 1e6, curlOne * 1e6);
  std::printf("ratio ours/curl-per-process %.3f, ours/curl-one-process %.2f\n", ours / curlEach, ours / curlOne);

  // 3: idle agent between polls.
  fs::path agentDir = dir / "agent";
  fs::create_directories(agentDir / "res");
  fs::copy_file(KELVORA_AGENT, agentDir / "kelvora-tools");
  std::ofstream(agentDir / "kelvora-tools.json")
      << R"({"init": true, "log": {"filename": "${exec_folder}/a.log"}, "threads": [{"title": "idle", "url": ")" << url
      << R"(", "interval_sec": 3600, "ignore_tlscert": true, "request": {"type": "GET_FILE"},
           "response": {"type": "single", "folder": "${exec_folder}/res", "file": {"prefix": "p"}}}]})";
  std::fflush(stdout);
  pid_t agent = fork();
  if (agent == 0) {
    if (chdir(agentDir.c_str()) != 0) _exit(1);
    if (!freopen("/dev/null", "w", stdout)) _exit(1);
    execl((agentDir / "kelvora-tools").c_str(), "kelvora-tools", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200 && !fs::exists(agentDir / "res" / "p"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double idleStart = processCpu(agent);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double idle = processCpu(agent) - idleStart;
  std::printf("idle: the agent used %.3f s of CPU in 3 s while waiting for its next poll\n", idle);

  kill(agent, SIGKILL);
  kill(service, SIGKILL);
  waitpid(agent, nullptr, 0);
  waitpid(service, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
