#include "bench/bench_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "conf/client_builder.h"
#include "crypto/container.h"

namespace kelvora::bench {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long StatusValue(pid_t pid, const std::string& key) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

double ProcessCpu(pid_t pid) {
  std::string s = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t StartAgent(const fs::path& dir) {
  fs::copy_file(KELVORA_AGENT, dir / "kelvora-tools", fs::copy_options::overwrite_existing);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || !freopen("/dev/null", "w", stdout)) _exit(1);
    execl((dir / "kelvora-tools").c_str(), "kelvora-tools", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool MakePKI(const std::string& dir, std::int64_t clinic) {
  std::string cmd = "'" KELVORA_SOURCE_DIR "/tools/make-certs.sh' '" + dir + "' " + std::to_string(clinic) + " '" +
                    conf::DefaultPassword(clinic) + "'";
  return std::system(cmd.c_str()) == 0;
}

bool WriteContainer(const std::string& pkiDir, std::int64_t clinic, const fs::path& datFile) {
  crypto::Init(clinic);
  std::string sealed = crypto::Encrypt(ReadAll(pkiDir + "/client.p12"));
  std::ofstream out(datFile, std::ios::binary);
  out << sealed;
  return static_cast<bool>(out);
}

Summary Summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

}  // namespace kelvora::bench
