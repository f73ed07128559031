#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/rotating_writer.h"
#include "tests/support/test_support.h"

namespace kelvora::log {
namespace {

namespace fs = std::filesystem;
using kelvora::testing::ReadText;
using kelvora::testing::TempDir;
using kelvora::testing::WriteText;

// Sets a fixed POSIX time zone for the test and restores the old one.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    kelvora::testing::SetEnv("TZ", tz);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      kelvora::testing::SetEnv("TZ", old_);
    } else {
      kelvora::testing::UnsetEnv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// 2024-11-05T00:15:30.123999Z
std::chrono::system_clock::time_point sampleTime() {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(1730765730123999LL));
}

TEST(Logging, LevelRouting) {
  struct Case {
    int fileLevel;
    Level op;
    bool console, file;
  } cases[] = {
      {4, Level::Debug, false, false}, {4, Level::Info, true, false},   {4, Level::Warn, true, true},
      {4, Level::Error, true, true},   {-4, Level::Debug, false, true}, {-4, Level::Info, true, true},
      {0, Level::Info, true, true},    {8, Level::Warn, true, false},   {8, Level::Error, true, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> order;
    ResetLoggersForTesting([&](std::string_view) { order.push_back("console"); }, c.fileLevel,
                           [&](std::string_view) { order.push_back("file"); });
    switch (c.op) {
      case Level::Debug:
        Debug("m", "k", 1);
        break;
      case Level::Info:
        Info("m", "k", 1);
        break;
      case Level::Warn:
        Warn("m", "k", 1);
        break;
      case Level::Error:
        Error("m", "k", 1);
        break;
    }
    std::vector<std::string> want;
    if (c.console) want.push_back("console");
    if (c.file) want.push_back("file");
    EXPECT_EQ(order, want) << "file level " << c.fileLevel << ", " << LevelName(c.op);
  }
  // The file logger alone never writes to the console.
  std::vector<std::string> order;
  ResetLoggersForTesting([&](std::string_view) { order.push_back("console"); }, -4,
                         [&](std::string_view) { order.push_back("file"); });
  fileLogger().Error("only file");
  EXPECT_EQ(order, std::vector<std::string>{"file"});
  ResetLoggersForTesting([](std::string_view) {}, 100, [](std::string_view) {});
}

TEST(Logging, RecordFormat) {
  {
    ScopedTZ tz("JST-9");
    std::string out;
    AppendRecordHead(out, sampleTime(), Level::Warn, "受付");
    EXPECT_EQ(out, "time=2024-11-05T09:15:30.123+09:00 level=WARN msg=受付");
  }
  {
    ScopedTZ tz("UTC0");
    std::string out;
    // A later second: the text of a second is kept until the second changes.
    AppendRecordHead(out, sampleTime() + std::chrono::seconds(1), Level::Debug, "two words");
    EXPECT_EQ(out, "time=2024-11-05T00:15:31.123Z level=DEBUG msg=\"two words\"");
  }
  {
    ScopedTZ tz("NST3:30");  // a form the Windows C runtime reads too
    std::string out;
    AppendRecordHead(out, sampleTime() + std::chrono::seconds(2), Level::Error, "");
    EXPECT_EQ(out, "time=2024-11-04T20:45:32.123-03:30 level=ERROR msg=\"\"");
  }

  std::string line;
  Logger l(-4, [&](std::string_view s) { line = s; });
  kelvora::Error stacked = base::Wrap(kelvora::Error::Plain("SystemError", "open x: denied"));
  l.Info("worker", "empty", "", "blank", "a b", "ideo", "受付\u3000済", "quote", "say \"x\"", "lf", "a\nb", "bad",
         "\xff", "err", ErrMsg(stacked), "n", std::int64_t{-3}, "ok", true);
  std::regex want(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=worker empty="" blank="a b" )"
      R"(ideo="受付\\u3000済" quote="say \\"x\\"" lf="a\\nb" bad="\\xff" err="SystemError open x: denied\\n[^\n]*" )"
      R"(n=-3 ok=true\n)");
  EXPECT_TRUE(std::regex_match(line, want)) << line;
}

TEST(Logging, ErrMsg) {
  EXPECT_EQ(ErrMsg(kelvora::Error()).Text(), "");
  EXPECT_EQ(ErrMsg(kelvora::Error::Plain("SystemError", "plain")).Text(), "plain");
  kelvora::Error e = base::Errorf("url:%s, status:%d", "u", 500);
  EXPECT_EQ(ErrMsg(e).Text(), e.FullText());
  EXPECT_EQ(ErrMsg(e).Text().rfind("PlainError url:u, status:500\n", 0), 0u);
}

// A deferring logger makes stack texts on a task of its own; the sink still
// sees every record, whole and in the order logged.
TEST(Logging, StackTextsAreMadeOffTheCallersTask) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> seen;
  auto sink = [&](std::string_view line) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::string(line.substr(line.find(" level="))), std::this_thread::get_id());
  };
  Logger eager(-4, sink);
  Logger deferring(-4, sink, Logger::Locking::Logger, Logger::Deferral::StackTexts);
  const kelvora::Error stacked = base::Errorf("url:%s, status:%d", "u", 500);
  const kelvora::Error plain = kelvora::Error::Plain("SystemError", "plain");
  const auto caller = std::this_thread::get_id();

  eager.Warn("a", "err", ErrMsg(stacked), "n", 1);
  const std::string want = seen.at(0).first;
  seen.clear();
  deferring.Warn("a", "err", ErrMsg(stacked), "n", 1);
  deferring.Info("b", "err", ErrMsg(plain));  // waits behind the first
  deferring.Drain(std::chrono::seconds(10));
  deferring.Info("c");  // nothing waits: written at once
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, want);
  EXPECT_NE(seen[0].second, caller);
  EXPECT_EQ(seen[1].first, " level=INFO msg=b err=plain\n");
  EXPECT_EQ(seen[2].first, " level=INFO msg=c\n");
  EXPECT_EQ(seen[2].second, caller);

  // A process about to end makes the texts itself.
  deferring.StopDeferring();
  deferring.Warn("a", "err", ErrMsg(stacked), "n", 1);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].first, want);
  EXPECT_EQ(seen[3].second, caller);
}

class RotationTest : public ::testing::Test {
 protected:
  RotatingWriter::Options opts(const std::string& name, std::int64_t backups = 0) {
    return {(dir_ / name).string(), 1, backups, [this] { return now_; }};
  }
  std::vector<std::string> names() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_.path())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  TempDir dir_;
  ScopedTZ tz_{"JST-9"};
  std::chrono::system_clock::time_point now_ = sampleTime();
};

TEST_F(RotationTest, ExactBoundaryAndBackupNames) {
  const std::int64_t max = 1024 * 1024;
  RotatingWriter w(opts("agent.log"));
  EXPECT_EQ(w.MaxSize(), max);
  ASSERT_TRUE(w.Write(std::string(max - 10, 'a')));
  ASSERT_TRUE(w.Write(std::string(10, 'b')));  // exactly the remaining room
  w.Flush();
  EXPECT_EQ(names(), std::vector<std::string>{"agent.log"});
  EXPECT_EQ(fs::file_size(dir_ / "agent.log"), static_cast<std::uintmax_t>(max));
  ASSERT_TRUE(w.Write("c"));  // one byte more rotates first
  w.Flush();
  EXPECT_EQ(names(), (std::vector<std::string>{"agent-2024-11-05T09-15-30.123.log", "agent.log"}));
  EXPECT_EQ(ReadText(dir_ / "agent.log"), "c");
  EXPECT_FALSE(w.Write(std::string(max + 1, 'x')));  // larger than the maximum: lost
  EXPECT_EQ(ReadText(dir_ / "agent.log"), "c");

  RotatingWriter noExt(opts("agentlog"));
  EXPECT_EQ(fs::path(noExt.BackupName(now_)).filename(), "agentlog-2024-11-05T09-15-30.123");
}

TEST_F(RotationTest, ExistingFileAtStart) {
  const std::int64_t max = 1024 * 1024;
  WriteText(dir_ / "a.log", std::string(max - 5, 'o'));
  fs::permissions(dir_ / "a.log", fs::perms(0640));
  {
    RotatingWriter w(opts("a.log"));
    ASSERT_TRUE(w.Write("1234"));  // size + n below the maximum: appended
  }
  EXPECT_EQ(names(), std::vector<std::string>{"a.log"});
#ifndef _WIN32
  const mode_t umask = ::umask(077);
#endif
  {
    RotatingWriter w(opts("a.log"));
    ASSERT_TRUE(w.Write("x"));  // size + n reaches the maximum: rotated first
  }
#ifndef _WIN32
  ::umask(umask);
#endif
  EXPECT_EQ(names(), (std::vector<std::string>{"a-2024-11-05T09-15-30.123.log", "a.log"}));
  EXPECT_EQ(ReadText(dir_ / "a.log"), "x");
#ifndef _WIN32                                                           // permission bits
  EXPECT_EQ(fs::status(dir_ / "a.log").permissions(), fs::perms(0600));  // as the umask gives
  // A private log stays private when it is rotated, whatever the umask.
  WriteText(dir_ / "a.log", std::string(max - 5, 'o'));
  fs::permissions(dir_ / "a.log", fs::perms(0600));
  const mode_t open = ::umask(022);
  {
    RotatingWriter w(opts("a.log"));
    ASSERT_TRUE(w.Write("12345"));  // reaches the maximum: rotated first
  }
  ::umask(open);
  EXPECT_EQ(ReadText(dir_ / "a.log"), "12345");
  EXPECT_EQ(fs::status(dir_ / "a.log").permissions(), fs::perms(0600));
#endif
}

#ifndef _WIN32  // links and FIFOs of POSIX
// A link planted at the log file's name is never written through, nor a
// FIFO that nobody reads waited on: either is moved aside like an old log,
// and a file of the writer's own starts.
TEST_F(RotationTest, NoRecordGoesThroughALinkAtItsName) {
  WriteText(dir_ / "victim", "keep me");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(dir_ / "victim", at); }},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(dir_ / "nothing-here", at); }},
      {"a FIFO nobody reads", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "l" + std::to_string(++n) + ".log";
    c.plant(dir_ / name);
    {
      RotatingWriter w(opts(name));
      ASSERT_TRUE(w.Write("record\n")) << c.name;
    }
    EXPECT_FALSE(fs::is_symlink(dir_ / name)) << c.name;
    EXPECT_TRUE(fs::is_regular_file(dir_ / name)) << c.name;
    EXPECT_EQ(ReadText(dir_ / name), "record\n") << c.name;
  }
  EXPECT_EQ(ReadText(dir_ / "victim"), "keep me");
  EXPECT_FALSE(fs::exists(dir_ / "nothing-here"));
}
#endif

TEST_F(RotationTest, CleanupKeepsNewestByNameTime) {
  const char* backups[] = {"a-2024-11-01T00-00-00.000.log", "a-2024-11-02T00-00-00.000.log",
                           "a-2024-11-03T00-00-00.000.log", "a-2024-11-04T00-00-00.000.log.gz",
                           "a-2024-11-05T00-00-00.000.log"};
  int i = 0;
  for (const char* b : backups) {
    WriteText(dir_ / b, "old");
    // Modification times run the other way: only the name's time counts.
    fs::last_write_time(dir_ / b, fs::file_time_type::clock::now() - std::chrono::hours(++i));
  }
  // Not real calendar times: never taken for backups.
  for (const char* b : {"a-2024-13-01T00-00-00.000.log", "a-2019-02-30T00-00-00.000.log",
                        "a-2023-02-29T00-00-00.000.log", "a-2024-04-31T00-00-00.000.log"}) {
    WriteText(dir_ / b, "not a time");
  }
  WriteText(dir_ / "b-2024-11-01T00-00-00.000.log", "other stem");
  fs::create_directory(dir_ / "a-2024-10-01T00-00-00.000.log");
  {
    RotatingWriter w(opts("a.log", 3));
    ASSERT_TRUE(w.Write("first record"));
    w.WaitForCleanup();
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"a-2019-02-30T00-00-00.000.log", "a-2023-02-29T00-00-00.000.log",
                                               "a-2024-04-31T00-00-00.000.log", "a-2024-10-01T00-00-00.000.log",
                                               "a-2024-11-03T00-00-00.000.log", "a-2024-11-04T00-00-00.000.log.gz",
                                               "a-2024-11-05T00-00-00.000.log", "a-2024-13-01T00-00-00.000.log",
                                               "a.log", "b-2024-11-01T00-00-00.000.log"}));
}

TEST_F(RotationTest, ConcurrentWritersProduceWholeLines) {
  auto writer = std::make_shared<RotatingWriter>(RotatingWriter::Options{(dir_ / "c.log").string(), 1, 0, {}});
  Logger logger(-4, [writer](std::string_view line) { writer->Write(line); });
  constexpr int kTasks = 4, kRecords = 3000;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int n = 0; n < kRecords; ++n) {
        logger.Info("worker", "task", t, "no", n, "pad", std::string(static_cast<std::size_t>(n % 300), 'p'));
      }
    });
  }
  for (auto& t : tasks) t.join();
  writer->Flush();
  std::regex line(R"(time=\S+ level=INFO msg=worker task=\d no=\d+ pad=(p*|""))");
  int count = 0, files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    ++files;
    std::istringstream in(ReadText(e.path()));
    for (std::string l; std::getline(in, l);) {
      ++count;
      ASSERT_TRUE(std::regex_match(l, line)) << e.path() << ": " << l.substr(0, 200);
    }
  }
  EXPECT_EQ(count, kTasks * kRecords);
  EXPECT_GT(files, 1);  // rotation happened along the way
}

#ifndef _WIN32
// A disk slower than the loggers: the writer holds at most kMaxPending bytes
// of records; a burst beyond that waits for the file, and nothing is lost.
// The "disk" is a FIFO nobody reads until the burst is blocked.
TEST_F(RotationTest, BurstBeyondTheBoundWaitsForTheFile) {
  const fs::path fifo = dir_ / "slow.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer open it
  ASSERT_GE(reader, 0);
  RotatingWriter w({fifo.string(), 100, 0, {}});
  const std::size_t record = RotatingWriter::kMaxPending / 2 + 1;
  std::vector<std::string> records;
  for (char c : {'a', 'b', 'c', 'd'}) records.push_back(std::string(record - 1, c) + "\n");
  auto burst = std::async(std::launch::async, [&] {
    for (const auto& r : records) EXPECT_TRUE(w.Write(r));
  });
  // The first record fills the pipe and holds the flusher; the second waits
  // in the buffer; the third cannot join it.
  EXPECT_EQ(burst.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  std::string got;
  ::fcntl(reader, F_SETFL, 0);  // blocking reads from here on
  std::thread drain([&] {
    char buf[65536];
    for (ssize_t n; got.size() < 4 * record && (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  burst.get();
  w.Flush();
  drain.join();
  ::close(reader);
  EXPECT_EQ(got, records[0] + records[1] + records[2] + records[3]);
}
#endif

TEST_F(RotationTest, UnwritableFileLosesRecordsAndRecovers) {
  WriteText(dir_ / "blocker", "a file where the log folder should be");
  auto writer = std::make_shared<RotatingWriter>(
      RotatingWriter::Options{(dir_ / "blocker" / "logs" / "x.log").string(), 1, 0, {}});
  std::vector<std::string> console;
  ResetLoggersForTesting([&](std::string_view l) { console.emplace_back(l); }, -4,
                         // The loggers outlive the test; the writer (and its open file) does not.
                         [w = std::weak_ptr<RotatingWriter>(writer)](std::string_view l) {
                           if (auto alive = w.lock()) alive->Write(l);
                         });
  Info("first", "k", "v");
  EXPECT_EQ(console.size(), 1u);
  fs::remove(dir_ / "blocker");
  Info("second", "k", "v");  // the next record tries again and creates the folders
  writer->Flush();
  EXPECT_EQ(console.size(), 2u);
  std::string text = ReadText(dir_ / "blocker" / "logs" / "x.log");
  EXPECT_EQ(text.find("msg=first"), std::string::npos);
  EXPECT_NE(text.find("msg=second k=v\n"), std::string::npos);
  ResetLoggersForTesting([](std::string_view) {}, 100, [](std::string_view) {});
}

}  // namespace
}  // namespace kelvora::log
