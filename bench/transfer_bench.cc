// Polls of the built agent against a local HTTPS service that checks the
// client certificate (the server's certificate checked too, the log file
// written), one run:
//  1. connection reuse: TLS connections the service saw for all polls;
//  2. CPU per poll, read from the agent process, against one curl process
//     making the same polls over one connection with the same certificates
//     (like for like) and against one curl command per poll (as a script
//     would). One curl process's figure carries its own start and first
//     handshake shared by the polls, so its cost of a further poll is given
//     too (one poll a second, as the agent's, less a single poll), and the share of the agent's poll
//     that is the durable write of the answer file (curl writes its output
//     without syncing it).
//  3. the same with a service that closes idle connections (a new TLS
//     connection for each poll) and the system's whole root bundle trusted.
// The service runs in this process; only the agent's and curl's own CPU is
// counted.
//
//   build/bench/transfer_bench [polls]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "platform/files.h"
#include "tools/service/service.h"

using namespace kelvora::bench;

namespace {

// CPU seconds of this task (user and system).
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU per answer file written as the agent writes it (a temporary file,
// synced, renamed into place, the folder synced), in `dir`. `pause`: the
// writes paced as the agent's are, with a pause before each (the task idle
// in between, as between polls: each write then costs about twice what
// back-to-back writes do here); zero: back to back.
double durableWriteCpu(const fs::path& dir, int n, std::chrono::milliseconds pause) {
  fs::create_directories(dir);
  const std::string body(1024, 'a');
  double cpu = 0;
  for (int i = 0; i < n; ++i) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    const double t0 = threadCpu();
    if (kelvora::platform::WriteFile((dir / ("p" + std::to_string(i))).string(), body, 0644)) return -1;
    cpu += threadCpu() - t0;
  }
  return cpu / n;
}

double childrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of one curl command with `args`; -1 when it fails.
double curlCpu(const std::string& args) {
  const double before = childrenCpu();
  if (std::system(("curl " + args).c_str()) != 0) return -1;
  return childrenCpu() - before;
}

// A curl configuration file at `path` making `n` polls of `url`, each
// written to `out`.
std::string curlPolls(const fs::path& path, const std::string& url, const std::string& out, int n) {
  std::ofstream cfg(path);
  for (int i = 0; i < n; ++i) cfg << "url = \"" << url << "\"\noutput = \"" << out << "\"\n";
  return "-K " + path.string();
}

std::size_t filesIn(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// One curl process polling `url` once a second, each answer to a file of its
// own in `outDir`: its CPU per poll from its first answer on; -1 at a
// failure.
double curlFurtherCpu(const std::string& tls, const std::string& url, const fs::path& outDir, int polls) {
  fs::create_directories(outDir);
  {
    std::ofstream cfg(outDir / "curl.cfg");
    for (int i = 0; i < polls; ++i)
      cfg << "url = \"" << url << "\"\noutput = \"" << (outDir / ("a" + std::to_string(i))).string() << "\"\n";
  }
  const std::string cmd = "exec curl " + tls + "--rate 1/s -K " + (outDir / "curl.cfg").string();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return -1;
  auto answers = [&] { return filesIn(outDir) - 1; };  // less the configuration
  double cpu = -1;
  if (WaitFor([&] { return answers() >= 1; }, 30)) {
    const double cpu0 = ProcessCpu(pid);
    if (WaitFor([&] { return answers() >= static_cast<std::size_t>(polls); }, polls * 3 + 30)) {
      cpu = (ProcessCpu(pid) - cpu0) / (polls - 1);
    }
  }
  int status = 0;
  if (cpu < 0) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return cpu;
}

struct AgentPolls {
  double cpu = -1;  // seconds per poll
  long connections = 0;
};

// The agent with one worker polling `url` every second, from its first
// answer on (start-up and the first handshake left out).
AgentPolls agentPolls(const fs::path& dir, const std::string& pki, const std::string& url, int polls,
                      const kelvora::testsvc::Service& svc) {
  fs::create_directories(dir / "res");
  std::ofstream(dir / "kelvora-tools.json") << R"({"init": true, "log": {"filename": "${exec_folder}/a.log"},
      "thread_global": {"clinic_id": 10002, "request": {"dat_file": "${exec_folder}/kelvora-tools.dat"}},
      "threads": [{"title": "poll", "url": ")"
                                            << url << R"(", "interval_sec": 1, "request": {"type": "GET_FILE"},
        "response": {"type": "single", "folder": "${exec_folder}/res", "file": {"prefix": "p", "infixs": ["${seq_no}"]}}}]})";
  AgentPolls r;
  if (!WriteContainer(pki, 10002, dir / "kelvora-tools.dat")) return r;
  pid_t agent = StartAgent(dir);
  if (WaitFor([&] { return filesIn(dir / "res") >= 1; }, 30)) {
    const double cpu0 = ProcessCpu(agent);
    const long conns0 = svc.Connections();
    if (WaitFor([&] { return filesIn(dir / "res") >= static_cast<std::size_t>(polls) + 1; }, polls * 3 + 30)) {
      r.cpu = (ProcessCpu(agent) - cpu0) / polls;
      r.connections = svc.Connections() - conns0;
    }
  }
  StopProcess(agent);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::stoi(argv[1]) : 20;
  const fs::path dir = WorkFolder("kelvora-transfer-bench");
  const std::string pki = (dir / "pki").string();
  if (!MakePKI(pki, 10002)) return 1;
  setenv("SSL_CERT_FILE", (pki + "/ca.pem").c_str(), 1);
  kelvora::testsvc::Service svc({true, pki + "/server.pem", pki + "/server.key", pki + "/ca.pem", 30});
  kelvora::testsvc::Route answer;
  answer.body = std::string(1024, 'a');
  svc.Set("GET", "/poll", answer);
  const std::string url = "https://127.0.0.1:" + std::to_string(svc.Start()) + "/poll";

  const AgentPolls kept = agentPolls(dir / "agent", pki, url, polls, svc);
  if (kept.cpu < 0) return 1;
  const double agentCpu = kept.cpu;
  const long agentConns = kept.connections;

  // curl with the same certificates: one process for all polls, then one
  // process per poll.
  const std::string tls =
      "-s --noproxy '*' --cacert " + pki + "/ca.pem --cert " + pki + "/client.pem --key " + pki + "/client.key ";
  const std::string out = (dir / "curl.out").string();
  const std::string allPolls = curlPolls(dir / "curl.cfg", url, out, polls);
  const long conns1 = svc.Connections();
  const double curlOneTotal = curlCpu(tls + allPolls);
  const long curlOneConns = svc.Connections() - conns1;
  // The same process polling once a second, as the agent does, measured
  // as the agent is: from its first answer on (a difference of two
  // processes' totals was as noisy as the start-up they share).
  const double curlFurther = curlFurtherCpu(tls, url, dir / "paced", polls);
  double curlEachTotal = 0;
  for (int i = 0; i < polls && curlEachTotal >= 0; ++i) {
    const double c = curlCpu(tls + "-o " + out + " " + url);
    curlEachTotal = c < 0 ? -1 : curlEachTotal + c;
  }
  if (curlOneTotal < 0 || curlFurther <= 0 || curlEachTotal < 0) return 1;
  const double curlOne = curlOneTotal / polls;
  const double curlEach = curlEachTotal / polls;
  const double durableHot = durableWriteCpu(dir / "writes", polls, std::chrono::milliseconds(0));
  const double durable = durableWriteCpu(dir / "paced-writes", polls, std::chrono::milliseconds(100));
  svc.Stop();

  // 3: a service that closes idle connections, so each poll is a new TLS
  // connection, with the system's whole root bundle trusted (and the test CA).
  const std::string bundle = (dir / "bundle.pem").string();
  std::ofstream(bundle) << ReadAll("/etc/ssl/certs/ca-certificates.crt") << ReadAll(pki + "/ca.pem");
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  kelvora::testsvc::Service closing({true, pki + "/server.pem", pki + "/server.key", pki + "/ca.pem", 0});
  closing.Set("GET", "/poll", answer);
  const std::string closingUrl = "https://127.0.0.1:" + std::to_string(closing.Start()) + "/poll";
  const AgentPolls fresh = agentPolls(dir / "agent-reconnecting", pki, closingUrl, polls, closing);
  const std::string tls2 =
      "-s --noproxy '*' --cacert " + bundle + " --cert " + pki + "/client.pem --key " + pki + "/client.key ";
  const double curlFreshTotal = curlCpu(tls2 + curlPolls(dir / "curl2.cfg", closingUrl, out, polls));
  if (curlFreshTotal < 0) return 1;
  const double curlFresh = curlFreshTotal / polls;
  closing.Stop();
  fs::remove_all(dir);

  std::printf("connection reuse: %d polls of the agent took %ld new TLS connection(s); one curl process %ld\n", polls,
              agentConns, curlOneConns);
  std::printf(
      "CPU per poll (1 KiB answer written as a file, client certificate): agent %.0f us; one curl process "
      "%.0f us; curl per poll %.0f us\n",
      agentCpu * 1e6, curlOne * 1e6, curlEach * 1e6);
  std::printf("ratio agent / one curl process %.2f (goal 0.5: %s); agent / curl per poll %.3f\n", agentCpu / curlOne,
              agentCpu / curlOne <= 0.5 ? "met" : "NOT met", agentCpu / curlEach);
  std::printf(
      "one curl process polling once a second: %.0f us a further poll (its start and first handshake left out); of the "
      "agent's poll, the durable write of the answer file takes %.0f us (paced as the agent's; %.0f us back to "
      "back)\n",
      curlFurther * 1e6, durable * 1e6, durableHot * 1e6);
  std::printf(
      "a new TLS connection for each poll, the system's whole root bundle trusted: agent %.0f us per poll "
      "(%ld connections for %d polls); one curl process %.0f us\n",
      fresh.cpu * 1e6, fresh.connections, polls, curlFresh * 1e6);
  Row("poll CPU: agent / one curl process", agentCpu / curlOne, "<= 0.5", agentCpu / curlOne <= 0.5);
  Row("poll CPU: agent / curl's further poll, once a second", agentCpu / curlFurther);
  const double lessWrite = (agentCpu - durable) / curlFurther;
  Row("poll CPU less the synced file write: agent / the same", lessWrite, "<= 1.3", lessWrite <= 1.3);
  Row("poll CPU, a new connection each: agent / one curl process", fresh.cpu / curlFresh);
  Row("poll CPU: agent / curl per poll", agentCpu / curlEach);
  Row("new TLS connections of the agent after its first poll", static_cast<double>(agentConns), "0", agentConns == 0);
  return 0;
}
