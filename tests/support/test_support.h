// Helpers shared by the tests: a temporary folder per test (kept when the
// test fails), whole-file helpers and a child-process runner.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kelvora::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end of
// the test unless the test failed (then its path is printed).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A new folder named `prefix` and a random tag under the system's temporary
// folder, private to this user.
fs::path MakeTempFolder(const std::string& prefix);

// Environment variables of this process (and of the children it starts).
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);
// The variable that names the temporary folder (TMPDIR; Windows: TMP).
#ifdef _WIN32
inline constexpr const char* kTempFolderVar = "TMP";
#else
inline constexpr const char* kTempFolderVar = "TMPDIR";
#endif

// A path written with "/" in the platform's own form (Windows: backslashes).
std::string Native(std::string path);
// The system's own text for a missing file, and for a path whose folder is
// missing (one text on POSIX; Windows has two, worded by its version).
std::string NoSuchFileText();
std::string NoSuchPathText();
// `text` as a regular expression matching exactly it (a Windows path holds
// "\").
std::string RegexLiteral(const std::string& text);
// A path as the inside of a JSON string (Windows' "\" escaped).
std::string JsonPath(const fs::path& p);

void WriteText(const fs::path& p, const std::string& data);
// The same for a path in the program's own form, UTF-8 text (on Windows a
// std::string made into a path directly would be read in the code page).
void WriteText(const std::string& p, const std::string& data);
inline void WriteText(const char* p, const std::string& data) { WriteText(std::string(p), data); }
// Removes a folder and what it holds, as far as the system lets it (never
// waits for a file held open).
void RemoveTree(const fs::path& root);
std::string ReadText(const fs::path& p);
std::string ReadText(const std::string& p);
inline std::string ReadText(const char* p) { return ReadText(std::string(p)); }

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments, in `cwd` when given, feeding `input` on
// standard input; waits at most `timeoutSec` (then kills it and fails).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd = {},
                         const std::string& input = {}, int timeoutSec = 60);

// Path of the built agent (set by CMake).
std::string AgentBinary();
// Copies the agent into `dir` so that its default configuration and
// container paths lie there; gives the copy's path.
std::string InstallAgent(const fs::path& dir, const std::string& name = "kelvora-tools");

// Runs a shell command line, for test fixtures made with the openssl tool.
// Fails the test when it exits with a non-zero status.
std::string Shell(const std::string& command);

}  // namespace kelvora::testing

namespace kelvora::testing {

// A throw-away PKI made once per test process (ctest runs each test in a
// process of its own) with tools/make-certs.sh: a CA,
// a server certificate for 127.0.0.1 and a client certificate of clinic
// 10002 (client.p12 under that clinic's default password).
struct TestPKI {
  std::string dir, caPem, serverPem, serverKey, clientPem, clientKey, clientP12;
  // The file names of the PKI made in `dir`.
  static TestPKI At(const std::string& dir);
};
const TestPKI& SharedPKI();
// Another PKI: clinic 10003 under its default password, with a CA of its own
// that the shared PKI's service and roots do not trust.
const TestPKI& ForeignPKI();
// Windows: the build machine's openssl tool makes the fixtures before the
// tests (tools/mingw/run-tests.sh) into the folder this variable names, with
// the foreign PKI in its "foreign" folder.
inline constexpr const char* kTestPKIVar = "KELVORA_TEST_PKI";

// A process running in the background until Stop() (or destruction).
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd);
  ~BackgroundProcess();
  // Ends it (SIGTERM or `sig`, then SIGKILL) and gives its exit status and
  // output.
  ProcessResult Stop(int sig = 15);
  // Its standard output so far.
  std::string Output() const;
  // Waits for it to end by itself, at most timeoutSec.
  ProcessResult Wait(int timeoutSec);
  // Its process id; whether it still runs.
  std::int64_t Pid() const;
  bool Running();
#ifdef _WIN32
  // Tells its top-level windows that the session ends (a logoff), as
  // Windows does. False when it has none.
  bool EndSession();
#endif

 private:
  ProcessResult finish(int waitStatus);
  std::intptr_t process_ = -1;  // POSIX: the pid; Windows: the process handle
  unsigned long pid_ = 0;       // Windows: the process (and its group) id
  std::string outPath_, errPath_;
  bool done_ = false;
  ProcessResult result_;
};

// A TCP socket listening on 127.0.0.1 (`port`, or a free one for 0) while
// it lives, so that a server cannot take that port.
class ListeningPort {
 public:
  explicit ListeningPort(int port = 0);
  ~ListeningPort();
  ListeningPort(const ListeningPort&) = delete;
  ListeningPort& operator=(const ListeningPort&) = delete;
  int port() const { return port_; }
  bool ok() const { return port_ > 0; }

 private:
  std::intptr_t socket_ = -1;
  int port_ = 0;
};

// What this process writes to its standard error while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string Text() const;
  void restore();

 private:
  fs::path dir_;
  std::string path_;
  std::intptr_t saved_ = -1;
};

// Whether this Windows test program runs under Wine rather than Windows
// (always false on POSIX). Wine falls short of Windows in a few places (it
// reports neither a removed watched folder nor an overflow of the change
// buffer); tests of those are marked with NeedsRealWindows.
bool UnderWine();
#define KELVORA_NEEDS_REAL_WINDOWS(reason)                                                   \
  do {                                                                                       \
    if (::kelvora::testing::UnderWine()) GTEST_SKIP() << "needs real Windows: " << (reason); \
  } while (0)

// Ends the process `pid` at once (a process the test did not start itself,
// such as an agent that restarted as a new process on Windows).
void EndProcess(std::int64_t pid);

// Makes a symbolic link at `at` to `target` (a folder link with `folder`).
// Empty on success, else why no link could be made: on Windows that needs
// the "Create symbolic links" right or Developer Mode, and Wine makes none.
std::string MakeLink(const std::filesystem::path& target, const std::filesystem::path& at, bool folder);
// Whether `path` itself is a link (on Windows: any reparse point).
bool IsLink(const std::filesystem::path& path);
// Makes the link or skips the test, saying why.
#define KELVORA_MAKE_LINK(target, at, folder)                                                     \
  do {                                                                                            \
    if (std::string why_ = ::kelvora::testing::MakeLink((target), (at), (folder)); !why_.empty()) \
      GTEST_SKIP() << "no link can be made here: " << why_;                                       \
  } while (0)

// Polls `cond` every 20 ms for at most timeoutSec; true when it held.
bool WaitFor(const std::function<bool()>& cond, int timeoutSec);

}  // namespace kelvora::testing

namespace kelvora::testing {

// Captures what the console logger and the file logger write while it lives
// (the file logger at `fileLevel`); afterwards both loggers drop everything.
// Safe to read while workers log.
class CapturedLogs {
 public:
  explicit CapturedLogs(int fileLevel = -4);
  ~CapturedLogs();
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  std::string Console() const;
  std::string File() const;
  // Line counts of each sink.
  std::size_t ConsoleLines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string console_, file_;
};

}  // namespace kelvora::testing

#include "platform/clock.h"
#include "platform/fault.h"

namespace kelvora::testing {

// A clock whose pauses return at once, or, while a gate is closed, as soon
// as it opens (a worker can be held until every file of a test has arrived).
// Now() is the real time; Ticks() moves on by real time and by every pause.
class StepClock final : public platform::Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  void Pause(std::chrono::milliseconds d) override;
  std::chrono::steady_clock::time_point Ticks() override;
  void Close();  // pauses wait from now on (at most 60 s each)
  void Open();
  std::size_t Pauses() const;
  std::chrono::milliseconds Paused() const;  // the pauses' sum

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::size_t pauses_ = 0;
  std::chrono::milliseconds paused_{0};
};

// One injected failure: the call-th fallible file call (counted from 1) of
// a run, failing with `code`; call 0 is the run without a failure.
struct InjectedFault {
  int call = 0;
  platform::FileOp op = platform::FileOp::Create;
  std::string path;
  int code = 0;
  std::string Describe() const;  // "write <path> fails: No space left on device"
  std::string Text() const;      // the system's text for the code
};

// Makes file operations fail as `fault` says (platform/fault.h) while it
// lives; its end clears the fault, also when a failed assertion ends the
// test early. Clear ends it sooner.
class ScopedFileFault {
 public:
  explicit ScopedFileFault(platform::FileFault fault) { platform::SetFileFaultForTesting(std::move(fault)); }
  ~ScopedFileFault() { Clear(); }
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;
  void Clear() { platform::SetFileFaultForTesting({}); }
};

// The system's code for a full disk (ENOSPC; ERROR_DISK_FULL on Windows),
// for faults injected through the file seam.
int DiskFullCode();

#ifndef _WIN32
// A small file system of its own (tmpfs of `size`, "64k" say) mounted on
// the folder `at` for the object's life, where the test may mount one (a
// real full disk); `error()` says why not otherwise.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, const std::string& size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  std::string error_;
};
#endif

// Runs `scenario` once without a failure, then once for each fallible file
// call that run made, that call failing (with ENOSPC, EIO and EACCES in
// turn), and `check` after each run. The scenario must set up its own state.
void ForEachFileFault(const std::function<void()>& scenario, const std::function<void(const InjectedFault&)>& check);

// The files under `root` (recursively) whose names end with ".tmp".
std::vector<std::string> TempFilesUnder(const fs::path& root);

}  // namespace kelvora::testing
