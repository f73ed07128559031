#include "tests/support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvora::testing {

TempDir::TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "kelvora";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::string tmpl = (fs::temp_directory_path() / ("kt-" + name + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result()->Failed()) {
    std::fprintf(stderr, "kept test folder: %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void WriteText(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << p;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input,
                         int timeoutSec) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    (void)!::write(inPipe[1], input.data(), input.size());
  }
  ::close(inPipe[1]);

  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "process timed out: " << argv[0];
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      } else {
        (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

std::string AgentBinary() { return KELVORA_AGENT_BINARY; }

std::string InstallAgent(const fs::path& dir, const std::string& name) {
  fs::path dst = dir / name;
  fs::copy_file(AgentBinary(), dst, fs::copy_options::overwrite_existing);
  return dst.string();
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run: " << command;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << command;
  return out;
}

}  // namespace kelvora::testing

#include <thread>

#include "conf/client_builder.h"

namespace kelvora::testing {

const TestPKI& SharedPKI() {
  static TestPKI* pki = [] {
    auto* p = new TestPKI;
    char tmpl[] = "/tmp/kt-pki-XXXXXX";
    p->dir = ::mkdtemp(tmpl);
    Shell(std::string(KELVORA_SOURCE_DIR) + "/tools/make-certs.sh " + p->dir + " 10002 '" +
          conf::DefaultPassword(10002) + "'");
    p->caPem = p->dir + "/ca.pem";
    p->serverPem = p->dir + "/server.pem";
    p->serverKey = p->dir + "/server.key";
    p->clientPem = p->dir + "/client.pem";
    p->clientKey = p->dir + "/client.key";
    p->clientP12 = p->dir + "/client.p12";
    std::atexit([] { fs::remove_all(SharedPKI().dir); });
    return p;
  }();
  return *pki;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd) {
  char tmpl[] = "/tmp/kt-proc-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  outPath_ = dir + "/out";
  errPath_ = dir + "/err";
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

ProcessResult BackgroundProcess::finish(int ws) {
  done_ = true;
  result_.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  result_.out = ReadText(outPath_);
  result_.err = ReadText(errPath_);
  fs::remove_all(fs::path(outPath_).parent_path());
  return result_;
}

ProcessResult BackgroundProcess::Wait(int timeoutSec) {
  if (done_) return result_;
  int ws = 0;
  if (!WaitFor([&] { return ::waitpid(pid_, &ws, WNOHANG) == pid_; }, timeoutSec)) return Stop();
  return finish(ws);
}

ProcessResult BackgroundProcess::Stop(int sig) {
  if (done_) return result_;
  ::kill(pid_, sig);
  int ws = 0;
  if (!WaitFor([&] { return ::waitpid(pid_, &ws, WNOHANG) == pid_; }, 5)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &ws, 0);
  }
  return finish(ws);
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

std::string BackgroundProcess::Output() const { return done_ ? result_.out : ReadText(outPath_); }

bool WaitFor(const std::function<bool()>& cond, int timeoutSec) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace kelvora::testing

#include "log/log.h"

namespace kelvora::testing {

CapturedLogs::CapturedLogs(int fileLevel) {
  log::ResetLoggersForTesting(
      [this](std::string_view l) {
        std::lock_guard g(mu_);
        console_ += l;
      },
      fileLevel,
      [this](std::string_view l) {
        std::lock_guard g(mu_);
        file_ += l;
      });
}

CapturedLogs::~CapturedLogs() { log::ResetLoggersForTesting([](std::string_view) {}, 100, [](std::string_view) {}); }

std::string CapturedLogs::Console() const {
  std::lock_guard g(mu_);
  return console_;
}

std::string CapturedLogs::File() const {
  std::lock_guard g(mu_);
  return file_;
}

std::size_t CapturedLogs::ConsoleLines() const {
  std::lock_guard g(mu_);
  return static_cast<std::size_t>(std::count(console_.begin(), console_.end(), '\n'));
}

void CapturedLogs::Clear() {
  std::lock_guard g(mu_);
  console_.clear();
  file_.clear();
}

}  // namespace kelvora::testing

#include <cstring>

namespace kelvora::testing {

void StepClock::Pause(std::chrono::milliseconds) {
  std::unique_lock lock(mu_);
  ++pauses_;
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !closed_; });
}
void StepClock::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}
void StepClock::Open() {
  {
    std::lock_guard lock(mu_);
    closed_ = false;
  }
  cv_.notify_all();
}
std::size_t StepClock::Pauses() const {
  std::lock_guard lock(mu_);
  return pauses_;
}

std::string InjectedFault::Text() const { return code ? std::strerror(code) : ""; }
std::string InjectedFault::Describe() const {
  if (call == 0) return "no failure";
  return std::string(platform::FileOpName(op)) + " " + path + " fails (call " + std::to_string(call) + "): " + Text();
}

void ForEachFileFault(const std::function<void()>& scenario, const std::function<void(const InjectedFault&)>& check) {
  std::mutex mu;
  int calls = 0;
  platform::SetFileFaultForTesting([&](platform::FileOp, const std::string&) {
    std::lock_guard lock(mu);
    ++calls;
    return 0;
  });
  scenario();
  platform::SetFileFaultForTesting({});
  check(InjectedFault{});
  const int total = calls;
  ASSERT_GT(total, 0) << "the scenario makes no file call";
  static constexpr int kCodes[] = {ENOSPC, EIO, EACCES};
  for (int k = 1; k <= total; ++k) {
    InjectedFault f;
    f.call = k;
    f.code = kCodes[(k - 1) % 3];
    int seen = 0;
    platform::SetFileFaultForTesting([&](platform::FileOp op, const std::string& path) {
      std::lock_guard lock(mu);
      if (++seen != k) return 0;
      f.op = op;
      f.path = path;
      return f.code;
    });
    scenario();
    platform::SetFileFaultForTesting({});
    SCOPED_TRACE(f.Describe());
    check(f);
  }
}

std::vector<std::string> TempFilesUnder(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().ends_with(".tmp")) out.push_back(it->path().string());
  }
  return out;
}

}  // namespace kelvora::testing
