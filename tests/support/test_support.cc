/*
 * Gives tests their scratch folders, fixture paths, captured logs, a clock they control and a way
 * to make file calls fail one at a time. MakeTempFolder and RemoveTree are the base: the process,
 * stderr and PKI helpers of both platforms build on them. Of the process and stderr helpers only
 * the parts that need no system call stand here, and their destructors go through Stop and
 * restore. CapturedLogs and StepClock guard their state with a mutex, as other threads may reach
 * it. ForEachFileFault runs a scenario once to count its file calls, then again for each call with
 * that one failing, so the scenario must be repeatable.
 */
#include "tests/support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#ifndef _WIN32
#include <sys/mount.h>
#endif

namespace kelvora::testing {

fs::path MakeTempFolder(const std::string& prefix) {
  static std::mt19937_64 gen{std::random_device{}()};
  static std::mutex mu;
  for (int i = 0; i < 100; ++i) {
    std::uint64_t tag;
    {
      std::lock_guard lock(mu);
      tag = gen();
    }
    // 16 hex digits and the terminator fill the 17 bytes. The folder name uses the first six
    // digits.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
    fs::path p = fs::temp_directory_path() / (prefix + "-" + std::string(hex, 6));
    std::error_code ec;
    // create_directory gives false for a folder that already exists, so true proves this call made
    // it and nobody else uses it. Otherwise another name is drawn, up to 100 times.
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
      return p;
    }
  }
  std::abort();
}

TempDir::TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "kelvora";
  // Names of parameterized tests contain slashes, which would make nested folders:
  // All/Suite.Case/0 becomes All_Suite.Case_0.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  path_ = MakeTempFolder("kt-" + name);
}

// The folder of a failed test is kept and its path printed, so its files can be looked at.
TempDir::~TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result()->Failed()) {
    std::fprintf(stderr, "kept test folder: %s\n", path_.string().c_str());
    return;
  }
  std::error_code ec;
  // A test may have taken rights away from its folder, and without them the entries could not be
  // listed or removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  RemoveTree(path_);
}

void RemoveTree(const fs::path& root) {
  // One pass, deepest entries first: a file that cannot go (held open on
  // Windows) stays with its folders, and nothing waits for it.
  std::vector<std::pair<int, fs::path>> entries;
  std::error_code ec;
  // Entries are collected before anything is removed, so the walk does not run over a changing
  // tree. Links to folders are listed but not followed, so the link goes and its target stays. For
  // a, a/b and a/b/c the depths 0, 1 and 2 give the order c, b, a.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.emplace_back(it.depth(), it->path());
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& e : entries) fs::remove(e.second, ec);
  fs::remove(root, ec);
}

TestPKI TestPKI::At(const std::string& dir) {
  TestPKI p;
  p.dir = dir;
  p.caPem = dir + "/ca.pem";
  p.serverPem = dir + "/server.pem";
  p.serverKey = dir + "/server.key";
  p.clientPem = dir + "/client.pem";
  p.clientKey = dir + "/client.key";
  p.clientP12 = dir + "/client.p12";
  return p;
}

std::string RegexLiteral(const std::string& text) {
  std::string out;
  for (char c : text) {
    // strchr also finds the terminator of the list, so a zero character in the text would count as
    // special without the second test.
    if (std::strchr("\\^$.|?*+()[]{}", c) && c != '\0') out += '\\';
    out += c;
  }
  return out;
}

std::string Native(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

std::string JsonPath(const fs::path& p) {
  std::string out;
  for (char c : p.string()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

void WriteText(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << p;
}

void WriteText(const std::string& p, const std::string& data) { WriteText(fs::u8path(p), data); }
std::string ReadText(const std::string& p) { return ReadText(fs::u8path(p)); }

// A file that cannot be opened gives an empty text, not an error.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string AgentBinary() { return KELVORA_AGENT_BINARY; }

std::string InstallAgent(const fs::path& dir, const std::string& name) {
  fs::path dst = dir / name;
  fs::copy_file(AgentBinary(), dst, fs::copy_options::overwrite_existing);
  return dst.string();
}

}  // namespace kelvora::testing

#include <thread>

#include "conf/client_builder.h"

namespace kelvora::testing {

// The members of the process helpers that do not depend on the platform.
BackgroundProcess::~BackgroundProcess() { Stop(); }
// finish removes the output file, so after the end the stored copy is the only one.
std::string BackgroundProcess::Output() const { return done_ ? result_.out : ReadText(outPath_); }

StderrCapture::~StderrCapture() {
  restore();
  RemoveTree(dir_);
}
std::string StderrCapture::Text() const { return ReadText(path_); }

// The condition runs at least once, even with a timeout of 0, and once more after the deadline. It
// is called about every 20 ms, so it must bear repeating.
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
#include "platform/errors.h"

namespace kelvora::testing {

namespace {
// The message starts with the "x" given here and its separator; dropping three characters leaves
// the system's text.
std::string systemText(int code) { return platform::SystemError("x", "", code).Message().substr(3); }
}  // namespace

#ifdef _WIN32
std::string NoSuchFileText() { return systemText(2); }  // ERROR_FILE_NOT_FOUND
std::string NoSuchPathText() { return systemText(3); }  // ERROR_PATH_NOT_FOUND
#else
std::string NoSuchFileText() { return systemText(ENOENT); }
std::string NoSuchPathText() { return systemText(ENOENT); }
#endif

CapturedLogs::CapturedLogs(int fileLevel) {
  // The loggers keep functions that point to this object, so the destructor puts empty ones in
  // their place before the strings go.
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

CapturedLogs::~CapturedLogs() {
  log::ResetLoggersForTesting([](std::string_view) {}, 100, [](std::string_view) {});
}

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

// Does not sleep for d: it adds d to what Ticks reports, so a pause of 5 s puts the clock 5 s
// ahead at once. While the clock is closed the caller is held until Open, for 60 seconds at most.
// The pause is counted before that, so a test can see through Pauses that it was reached.
void StepClock::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  ++pauses_;
  paused_ += d;
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !closed_; });
}
std::chrono::milliseconds StepClock::Paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}
std::chrono::steady_clock::time_point StepClock::Ticks() {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::now() + paused_;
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

// The system's own text for the code, as the file calls report it.
std::string InjectedFault::Text() const {
  if (!code) return "";
  std::string m = platform::SystemError("", "", code).Message();
  // With no operation and no path, the message can begin with a bare separator, which is cut off.
  return m.starts_with(": ") ? m.substr(2) : m;
}
std::string InjectedFault::Describe() const {
  if (call == 0) return "no failure";
  return std::string(platform::FileOpName(op)) + " " + path + " fails (call " + std::to_string(call) + "): " + Text();
}

int DiskFullCode() {
#ifdef _WIN32
  return 112;  // ERROR_DISK_FULL
#else
  return ENOSPC;
#endif
}

#ifndef _WIN32
SmallFileSystem::SmallFileSystem(const fs::path& at, const std::string& size) : at_(at) {
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    error_ = "cannot mount a small file system here: " + std::string(std::strerror(errno));
  }
}
SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH takes the mount out of the tree even while files on it are still open.
  if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}
#endif

void ForEachFileFault(const std::function<void()>& scenario, const std::function<void(const InjectedFault&)>& check) {
  std::mutex mu;
  int calls = 0;
  {
    ScopedFileFault counting([&](platform::FileOp, const std::string&) {
      std::lock_guard lock(mu);
      ++calls;
      return 0;
    });
    scenario();
  }
  check(InjectedFault{});
  const int total = calls;
  ASSERT_GT(total, 0) << "the scenario makes no file call";
#ifdef _WIN32
  // ERROR_DISK_FULL, ERROR_CRC (a failed read or write), ERROR_ACCESS_DENIED.
  static constexpr int kCodes[] = {112, 23, 5};
#else
  static constexpr int kCodes[] = {ENOSPC, EIO, EACCES};
#endif
  for (int k = 1; k <= total; ++k) {
    InjectedFault f;
    f.call = k;
    // The codes take turns: calls 1, 2 and 3 get the first, second and third, and call 4 the first
    // again.
    f.code = kCodes[(k - 1) % 3];
    int seen = 0;
    {
      ScopedFileFault failing([&](platform::FileOp op, const std::string& path) {
        std::lock_guard lock(mu);
        // Only call k fails; those before and after it go through, which shows how the scenario
        // copes with a single failure.
        if (++seen != k) return 0;
        f.op = op;
        f.path = path;
        return f.code;
      });
      scenario();
    }
    // The fault is lifted by now, so file calls made by check work normally. The trace comes after
    // the scenario because the operation and path are filled in during it.
    SCOPED_TRACE(f.Describe());
    check(f);
  }
}

std::vector<std::string> TempFilesUnder(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A root that cannot be opened sets ec and gives an empty list.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().ends_with(".tmp")) out.push_back(it->path().string());
  }
  return out;
}

}  // namespace kelvora::testing
