// Child processes and shell fixtures on POSIX: fork and exec, pipes, and
// signals for stopping.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "conf/client_builder.h"
#include "tests/support/test_support.h"

namespace kelvora::testing {

bool UnderWine() { return false; }

// The error_code overloads keep a refusal from throwing: its text is returned instead, and an
// empty text means the link was made.
std::string MakeLink(const std::filesystem::path& target, const std::filesystem::path& at, bool folder) {
  std::error_code ec;
  if (folder) {
    std::filesystem::create_directory_symlink(target, at, ec);
  } else {
    std::filesystem::create_symlink(target, at, ec);
  }
  return ec ? ec.message() : std::string();
}

bool IsLink(const std::filesystem::path& path) { return std::filesystem::is_symlink(path); }

// kill takes 0 and negative numbers as process groups, or as everything this user may signal, so
// only a positive pid goes through. The process is not reaped here; a child of this one still has
// to be waited for.
void EndProcess(std::int64_t pid) {
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

namespace {

// Starts `argv` in `cwd` with the given standard input, output and error.
// Everything the child needs is made before the fork: after it, in a
// process with other tasks, the child makes only system calls.
pid_t startChild(const std::vector<std::string>& argv, const std::string& cwd, int in, int out, int err) {
  // The pointers borrow the strings of argv, and the null entry ends the list as execv requires.
  // execv does not search PATH, so argv[0] has to be a path to the program.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The copies dup2 puts on 0, 1 and 2 lose the close-on-exec flag and survive the exec, while the
  // originals, opened with O_CLOEXEC, vanish there.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A folder that cannot be entered ends as 127, the same as a program that cannot be run. _exit
    // matters: exit would run the atexit handlers copied from the test process, among them the one
    // that removes the PKI folders.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input,
                         int timeoutSec) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Without O_CLOEXEC the child would inherit the write end of its own input pipe and never see
  // the end of that input.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) std::abort();
  // The parent then drops its copies of the child's ends, because the read ends report end of file
  // only once no process holds a write end.
  const pid_t pid = startChild(argv, cwd, inPipe[0], outPipe[1], errPipe[1]);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, a child that ended without reading its input makes this write fail
  // instead of killing the test process. The setting stays in force for the rest of the run.
  if (!input.empty()) {
    (void)!::write(inPipe[1], input.data(), input.size());
  }
  ::close(inPipe[1]);

  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  // The loop waits for both outputs to close, not for the child to end, so a grandchild that holds
  // them open can keep it going until the deadline.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew each round, so a child that keeps printing cannot stretch
    // its limit. After the kill, the waitpid below reaps it and the status becomes 128 + 9 = 137.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "process timed out: " << argv[0];
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      // poll skips entries with a negative descriptor, which is how a finished pipe is marked.
      // POLLHUP has to lead to a read as well, since the 0 it returns is what closes the pipe
      // here.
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
  // pclose waits for the shell and gives its wait status, which is 0 only for a normal exit with
  // code 0. After a failure the output read so far is still returned.
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << command;
  return out;
}

namespace {
// A PKI made with tools/make-certs.sh for the run of this test process, and
// removed at its end.
const TestPKI* makePKI(const char* prefix, std::int64_t clinic) {
  // Never deleted, so the list is still there when the atexit handler walks it. The static below
  // registers that handler once, however many PKIs are made.
  static auto* made = new std::vector<std::string>;
  static const bool removal = (std::atexit([] {
                                 for (const auto& dir : *made) RemoveTree(dir);
                               }),
                               true);
  (void)removal;
  auto* p = new TestPKI(TestPKI::At(MakeTempFolder(prefix).string()));
  Shell(std::string(KELVORA_SOURCE_DIR) + "/tools/make-certs.sh " + p->dir + " " + std::to_string(clinic) + " '" +
        conf::DefaultPassword(clinic) + "'");
  made->push_back(p->dir);
  return p;
}
}  // namespace

const TestPKI& SharedPKI() {
  static const TestPKI* pki = makePKI("kt-pki", 10002);
  return *pki;
}

const TestPKI& ForeignPKI() {
  static const TestPKI* pki = makePKI("kt-pki-foreign", 10003);
  return *pki;
}

// Output goes to files rather than pipes, so the child cannot stall on a full pipe while nobody
// reads, and Output can look at it at any moment.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd) {
  std::string dir = MakeTempFolder("kt-proc").string();
  outPath_ = dir + "/out";
  errPath_ = dir + "/err";
  const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) std::abort();
  process_ = startChild(argv, cwd, in, out, err);
  for (int fd : {out, err, in}) ::close(fd);
}

// Called once the child has been reaped. The files are read before their folder goes, and done_
// stops later calls from signalling or waiting for a pid that may already belong to another
// process.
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
  if (!WaitFor([&] { return ::waitpid(static_cast<pid_t>(process_), &ws, WNOHANG) == process_; }, timeoutSec))
    return Stop();
  return finish(ws);
}

std::int64_t BackgroundProcess::Pid() const { return done_ ? 0 : static_cast<std::int64_t>(process_); }

// Asking also reaps: when the child has ended, its result is stored here, and a later Wait or Stop
// returns that copy.
bool BackgroundProcess::Running() {
  if (done_) return false;
  int ws = 0;
  if (::waitpid(static_cast<pid_t>(process_), &ws, WNOHANG) != process_) return true;
  finish(ws);
  return false;
}

// Gives the child 5 seconds to act on the signal, then uses SIGKILL, which shows as status 137.
ProcessResult BackgroundProcess::Stop(int sig) {
  if (done_) return result_;
  ::kill(static_cast<pid_t>(process_), sig);
  int ws = 0;
  if (!WaitFor([&] { return ::waitpid(static_cast<pid_t>(process_), &ws, WNOHANG) == process_; }, 5)) {
    ::kill(static_cast<pid_t>(process_), SIGKILL);
    ::waitpid(static_cast<pid_t>(process_), &ws, 0);
  }
  return finish(ws);
}

ListeningPort::ListeningPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The checks run left to right and stop at the first failure. With port 0 the system picks a
  // free port, and getsockname reads the chosen number back into the address.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  socket_ = fd;
  port_ = ntohs(a.sin_port);
}

ListeningPort::~ListeningPort() {
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

StderrCapture::StderrCapture() : dir_(MakeTempFolder("kt-stderr")), path_((dir_ / "stderr").string()) {
  // Text still buffered belongs to the old target, so it is flushed before descriptor 2 is pointed
  // at the file. Working on the descriptor also captures children started meanwhile.
  std::fflush(stderr);
  saved_ = ::dup(2);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
}

void StderrCapture::restore() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(static_cast<int>(saved_), 2);
  ::close(static_cast<int>(saved_));
  saved_ = -1;
}

}  // namespace kelvora::testing
