// How soon the built agent makes the record of a failed exchange: the
// service refuses each upload (status 500) and the time of the worker's
// Warn record is compared with the time the service had the request. The
// first error of a process is the one that needs the symbol tables of the
// stack texts (loaded once, by the file logger's own task, so the worker
// goes on meanwhile). Also when each record reached the file, and the
// agent's private memory before and after its first error.
//
//   build/bench/error_bench
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tools/service/service.h"

using namespace kelvora::bench;
using namespace std::chrono;

namespace {

// The time of the n-th (0-based) record holding `needle`, from its
// "time=...Z" field, as milliseconds since 1970; -1 when there is none.
double recordTimeMs(const std::string& log, const std::string& needle, int n) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) == std::string::npos || n-- > 0) continue;
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(line.c_str(), "time=%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7) {
      return -1;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) * 1000.0 + ms;
  }
  return -1;
}

}  // namespace

int main() {
  fs::path dir = WorkFolder("kelvora-error-bench");
  for (const char* d : {"req", "req_bak", "res", "staging"}) fs::create_directories(dir / d);
  kelvora::testsvc::Service svc({});
  kelvora::testsvc::Route refuse;
  refuse.status = 500;
  svc.Set("POST", "/up", refuse);
  const int port = svc.Start();
  std::ofstream(dir / "kelvora-tools.json")
      << R"({"init": true, "log": {"filename": "${exec_folder}/a.log", "level": "debug"},
    "threads": [{"title": "up", "url": "http://127.0.0.1:)"
      << port << R"(/up", "request": {"type": "POST_FILE",
      "file": {"folder": "${exec_folder}/req", "folder_bak": "${exec_folder}/req_bak",
               "infos": [{"error_level": "info", "content_type": "application/xml", "ext": ".xml"}]}},
      "response": {"type": "single", "folder": "${exec_folder}/res"}}]})";
  pid_t agent = StartAgent(dir);
  if (!WaitForWatch(dir)) return 1;
  const long anonBefore = StatusValue(agent, "RssAnon");

  std::vector<double> delays, inFile;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i) + ".xml";
    std::ofstream(dir / "staging" / name) << "<r/>";
    fs::rename(dir / "staging" / name, dir / "req" / name);
    const std::string needle = "level=WARN msg=up filename=" + name + " err=";
    if (!WaitFor([&] { return ReadAll(dir / "a.log").find(needle) != std::string::npos; }, 30)) return 1;
    const double seen =
        static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    const auto requests = svc.Requests();
    const double asked =
        static_cast<double>(duration_cast<milliseconds>(requests.back().at.time_since_epoch()).count());
    delays.push_back(recordTimeMs(ReadAll(dir / "a.log"), needle, 0) - asked);
    inFile.push_back(seen - asked);
  }
  const long anonAfter = StatusValue(agent, "RssAnon");
  StopProcess(agent);
  svc.Stop();
  fs::remove_all(dir);

  std::printf("refused upload to its Warn record: first error %.0f ms, later ones", delays[0]);
  for (std::size_t i = 1; i < delays.size(); ++i) std::printf(" %.0f", delays[i]);
  std::printf(" ms; goal 5 ms: %s\n", delays[0] <= 5 ? "met" : "NOT met");
  std::printf("the same records in the file (the stack text made by the logger's own task) after");
  for (double d : inFile) std::printf(" %.0f", d);
  std::printf(" ms\n");
  std::printf("private memory (RssAnon): %ld KiB before the first error, %ld KiB after\n", anonBefore, anonAfter);
  Row("first error record of a worker after its failure (ms)", delays[0], "<= 5", delays[0] <= 5);
  return 0;
}
