// A file written in pieces appears under its name only whole; one written
// under a free name counts on past taken names without writing its bytes
// again for each.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "platform/fault.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace kelvora::platform {
namespace {

using kelvora::testing::ReadText;
using kelvora::testing::TempDir;
using kelvora::testing::TempFilesUnder;
using kelvora::testing::WriteText;
namespace fs = std::filesystem;

// Counts the file steps taken while it lives, by kind; optionally fails the
// first step of one kind.
class StepCount {
 public:
  explicit StepCount(std::optional<FileOp> failing = std::nullopt)
      : fault_([this, failing](FileOp op, const std::string&) {
          std::lock_guard lock(mu_);
          ++counts_[op];
          return failing == op && counts_[op] == 1 ? ENOSPC : 0;
        }) {}
  int operator[](FileOp op) {
    std::lock_guard lock(mu_);
    return counts_[op];
  }

 private:
  std::mutex mu_;
  std::map<FileOp, int> counts_;
  kelvora::testing::ScopedFileFault fault_;  // last: cleared before the counts go
};

TEST(DurableFile, AppearsOnlyWholeAndWhatIsNotCommittedLeavesNothing) {
  TempDir dir;
  const std::string name = (dir / "release.zip").string();
  {
    auto file = DurableFile::Create(name, 0600);
    ASSERT_TRUE(file) << file.error().Message();
    for (const char* piece : {"PK", "\x03\x04", "rest"}) ASSERT_FALSE(file->Append(piece));
    EXPECT_FALSE(fs::exists(name)) << "no name before the commit";
    EXPECT_EQ(TempFilesUnder(dir.path()).size(), 1u);
    ASSERT_FALSE(file->Commit());
  }
  EXPECT_EQ(ReadText(name), "PK\x03\x04rest");
  EXPECT_TRUE(TempFilesUnder(dir.path()).empty());

  {  // abandoned (a download cut off): neither the name nor a temporary file
    auto file = DurableFile::Create((dir / "cut.zip").string(), 0600);
    ASSERT_TRUE(file);
    ASSERT_FALSE(file->Append("half"));
  }
  EXPECT_FALSE(fs::exists(dir / "cut.zip"));
  EXPECT_TRUE(TempFilesUnder(dir.path()).empty());

  {  // another file moved into its place: the first one is abandoned
    auto first = DurableFile::Create((dir / "first.zip").string(), 0600);
    auto second = DurableFile::Create((dir / "second.zip").string(), 0600);
    ASSERT_TRUE(first && second);
    *first = std::move(*second);
    EXPECT_EQ(TempFilesUnder(dir.path()).size(), 1u);
    ASSERT_FALSE(first->Commit());
    EXPECT_TRUE(fs::exists(dir / "second.zip"));
  }
  EXPECT_FALSE(fs::exists(dir / "first.zip"));
  EXPECT_TRUE(TempFilesUnder(dir.path()).empty());

  {  // a failed write ends the file and names the file, not its temporary one
    StepCount full(FileOp::Write);
    auto file = DurableFile::Create((dir / "full.zip").string(), 0600);
    ASSERT_TRUE(file);
    Error e = file->Append("bytes");
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find("full.zip"), std::string::npos) << e.Message();
    EXPECT_TRUE(file->Commit());
  }
  EXPECT_FALSE(fs::exists(dir / "full.zip"));
  EXPECT_TRUE(TempFilesUnder(dir.path()).empty());

  // A taken name is kept: the file waits for another one.
  WriteText(dir / "taken.xml", "theirs");
  auto file = DurableFile::Create((dir / "taken.xml").string(), 0644);
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->Append("ours"));
  EXPECT_TRUE(file->Commit(Existing::Keep).IsExists());
  file->Rename((dir / "free.xml").string());
  ASSERT_FALSE(file->Commit(Existing::Keep));
  EXPECT_EQ(ReadText(dir / "taken.xml"), "theirs");
  EXPECT_EQ(ReadText(dir / "free.xml"), "ours");
  EXPECT_TRUE(TempFilesUnder(dir.path()).empty());
}

TEST(WriteUnderFreeName, CountsOnPastTakenNamesFlushingOnce) {
  TempDir dir;
  const std::string name = (dir / "answer.xml").string();
  struct Case {
    std::vector<std::string> taken;  // names there before, each holding "old"
    std::string data;
    SameContent same;
    std::string want;  // the name written (or reused)
    int number;
  };
  const Case cases[] = {
      {{}, "new", SameContent::Distinct, "answer.xml", 1},
      {{"answer.xml", "answer_2.xml"}, "new", SameContent::Distinct, "answer_3.xml", 3},
      {{"answer.xml", "answer_2.xml"}, "old", SameContent::Distinct, "answer_3.xml", 3},
      {{"answer.xml", "answer_2.xml"}, "old", SameContent::Reuse, "answer.xml", 1},
      {{"answer.xml"}, "new", SameContent::Reuse, "answer_2.xml", 2},
  };
  for (const Case& c : cases) {
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    for (const auto& t : c.taken) WriteText(dir / t, "old");
    StepCount steps;
    auto written = WriteUnderFreeName(name, c.data, 0644, FolderSync::Now, c.same);
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(fs::path(written->path).filename().string(), c.want) << c.want;
    EXPECT_EQ(written->number, c.number) << c.want;
    EXPECT_EQ(ReadText(written->path), c.data) << c.want;
    EXPECT_LE(steps[FileOp::Flush], 1) << "the bytes are flushed once: " << c.want;
    for (const auto& t : c.taken) {
      if (t != c.want) {
        EXPECT_EQ(ReadText(dir / t), "old") << t;
      }
    }
    EXPECT_TRUE(TempFilesUnder(dir.path()).empty()) << c.want;
  }
}

}  // namespace
}  // namespace kelvora::platform
