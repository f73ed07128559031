/*
 * Checks pruning of a backup folder in two separate parts. The deletion tests put real files with
 * back-dated modification times into a temporary folder, call deleteBakFiles with a maximum count,
 * then look at what remains on disk and at the captured log. The schedule test touches no files:
 * pruneTimes gives runPruneTask a clock that moves only when the task sleeps, so months of
 * wake-ups run at once and the prune times can be compared exactly.
 */
#include "main/prune.h"

#include <gtest/gtest.h>

#include <set>

#include "log/attrs.h"
#include "log/log.h"
#include "tests/support/test_support.h"

namespace kelvora::shell {
namespace {

using kelvora::testing::TempDir;
using kelvora::testing::WriteText;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so files and captured log lines never
// carry over from one test to the next.
class Prune : public ::testing::Test {
 protected:
  // Writes a file whose modification time is `age` hours back.
  void file(const std::string& rel, int age) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    WriteText(p, rel);
    // Must follow the write, which would set the modification time back to now.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(age));
  }
  // Lists folders as well as files, as paths relative to dir_ with forward slashes, so a size
  // check equals a file count only in a flat folder.
  std::vector<std::string> left() {
    std::vector<std::string> v;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      v.push_back(fs::relative(e.path(), dir_.path()).generic_string());
    }
    std::sort(v.begin(), v.end());
    return v;
  }
  TempDir dir_;
  kelvora::testing::CapturedLogs logs_;
};

TEST_F(Prune, RemovesOldestFilesWhereverTheyLie) {
  for (int i = 0; i < 10; ++i) file("f" + std::to_string(i), i + 1);  // f9 oldest of these
  file("sub/deep/old", 100);
  file("sub/new", 0);
  // Twelve files against a maximum of 10, so two must go: sub/deep/old at 100 hours and f9 at 10.
  // f8, at 9 hours, is the oldest survivor.
  deleteBakFiles(dir_.str(), 10);
  auto l = left();
  EXPECT_EQ(std::count(l.begin(), l.end(), "sub/deep/old"), 0);
  EXPECT_EQ(std::count(l.begin(), l.end(), "f9"), 0);
  EXPECT_EQ(std::count(l.begin(), l.end(), "f8"), 1);
  EXPECT_EQ(std::count(l.begin(), l.end(), "sub/new"), 1);
  EXPECT_EQ(std::count(l.begin(), l.end(), "sub/deep"), 1);  // folders are never removed
  EXPECT_NE(logs_.File().find("level=DEBUG msg=deleteBakFiles folderBak=" + dir_.str() + " maxFileCount=10\n"),
            std::string::npos);
}

TEST_F(Prune, AtOrBelowTheMaximumNothingGoes) {
  for (int i = 0; i < 5; ++i) file("f" + std::to_string(i), i);
  deleteBakFiles(dir_.str(), 5);
  EXPECT_EQ(left().size(), 5u);
  deleteBakFiles(dir_.str(), 9);
  EXPECT_EQ(left().size(), 5u);
}

TEST_F(Prune, LinksAreNotFollowed) {
  TempDir outside;
  WriteText(outside / "keep", "k");
  KELVORA_MAKE_LINK(outside.path(), dir_ / "link", true);
  file("a", 1);
  // Far older than "a", so if the link were followed, "keep" would be the first file over the
  // maximum of 1.
  fs::last_write_time(outside / "keep", fs::file_time_type::clock::now() - std::chrono::hours(1000));
  deleteBakFiles(dir_.str(), 1);
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

// A backup folder configured through a link is pruned like a real one.
TEST_F(Prune, AConfiguredLinkIsFollowed) {
  TempDir real;
  for (int i = 0; i < 3; ++i) {
    WriteText(real / ("f" + std::to_string(i)), "x");
    // Ages run from 10 hours for f0 down to 8 for f2, so f2 is the newest and the one kept.
    fs::last_write_time(real / ("f" + std::to_string(i)),
                        fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }
  KELVORA_MAKE_LINK(real.path(), dir_ / "linked", true);
  deleteBakFiles((dir_ / "linked").string(), 1);
  EXPECT_FALSE(fs::exists(real / "f0"));
  EXPECT_FALSE(fs::exists(real / "f1"));
  EXPECT_TRUE(fs::exists(real / "f2"));
  EXPECT_TRUE(kelvora::testing::IsLink(dir_ / "linked"));
}

TEST_F(Prune, MissingFolderIsOneDebugEvent) {
  std::string missing = (dir_ / "nope").string();
  deleteBakFiles(missing, 3);
  std::string record = "msg=deleteBakFiles folderBak=" + missing + " maxFileCount=3";
  // The trailing newline in the search below makes these attributes the end of the record.
  log::AppendAttrs(record, "path", missing, "err", "stat " + missing + ": " + kelvora::testing::NoSuchFileText());
  EXPECT_NE(logs_.File().find(record + "\n"), std::string::npos) << logs_.File();
}

// A fake clock in seconds since midnight of day 0.
std::vector<std::string> pruneTimes(std::int64_t start, std::int64_t wakeups) {
  std::int64_t now = start;
  std::vector<std::string> times;
  PruneSchedule s{[&] { return static_cast<int>(now / 3600 % 24); }, [&](std::chrono::seconds d) { now += d.count(); },
                  [&] {
                    char buf[32];
                    std::snprintf(buf, sizeof buf, "day%lld %02lld:%02lld:%02lld", static_cast<long long>(now / 86400),
                                  static_cast<long long>(now / 3600 % 24), static_cast<long long>(now / 60 % 60),
                                  static_cast<long long>(now % 60));
                    times.emplace_back(buf);
                  }};
  runPruneTask(s, static_cast<long>(wakeups));
  return times;
}

TEST(PruneSchedule, StartPruneThenOnceInTheFiveOClockHour) {
  // Each wake-up advances 3630 seconds, so 24 of them take 24 hours 12 minutes. The first goes
  // from 04:59:50 to 06:00:20, missing the five o'clock hour on day 0.
  auto t = pruneTimes(4 * 3600 + 59 * 60 + 50, 48);
  EXPECT_EQ(t, (std::vector<std::string>{"day0 04:59:50", "day1 05:11:50", "day2 05:23:50"}));
  t = pruneTimes(5 * 3600 + 10 * 60, 48);
  EXPECT_EQ(t, (std::vector<std::string>{"day0 05:10:00", "day1 05:22:00", "day2 05:34:00"}));
  // At most one prune per day; over 150 days the drift skips at least one.
  t = pruneTimes(5 * 3600, 150 * 24);
  std::set<std::string> days;
  for (const auto& x : t) days.insert(x.substr(0, x.find(' ')));
  EXPECT_EQ(days.size(), t.size());
  long spanDays = (5 * 3600 + 150L * 24 * 3630) / 86400 + 1;
  EXPECT_LT(static_cast<long>(t.size()), spanDays);
}

}  // namespace
}  // namespace kelvora::shell
