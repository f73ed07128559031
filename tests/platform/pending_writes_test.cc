// A process about to end lets the file writes under way finish and leaves no
// temporary file in the folder. Each test runs as a process of its own: the
// stop cannot be taken back.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/fault.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace kelvora::platform {
namespace {

using kelvora::testing::ReadText;
using kelvora::testing::TempDir;
using kelvora::testing::TempFilesUnder;
namespace fs = std::filesystem;

// Holds every write of the file named `name` at its write step until released.
class HeldWrite {
 public:
  explicit HeldWrite(std::string name)
      : name_(std::move(name)), fault_([this](FileOp op, const std::string& path) {
          if (op == FileOp::Write && fs::path(path).filename() == name_) {
            reached_.set_value();
            release_.wait();
          }
          return 0;
        }) {}
  void WaitReached() { reached_.get_future().wait(); }
  void Release() { releaseSet_.set_value(); }

 private:
  std::string name_;
  std::promise<void> reached_;
  std::promise<void> releaseSet_;
  std::shared_future<void> release_ = releaseSet_.get_future().share();
  kelvora::testing::ScopedFileFault fault_;  // last: cleared before the rest goes
};

// Writes of other files that start once the stop has begun are refused.
bool StopHasBegun(const fs::path& dir) {
  for (int i = 0; i < 10000; ++i) {
    Error e = WriteFile((dir / ("probe" + std::to_string(i))).string(), "x", 0644);
    if (e && e.Kind() == "Stopping") return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(PendingWrites, AWriteUnderWayFinishesBeforeTheExit) {
  TempDir dir;
  const std::string data(1 << 20, 'a');
  HeldWrite held("answer.xml");
  auto writer = std::async(std::launch::async, [&] { return WriteFile((dir / "answer.xml").string(), data, 0644); });
  held.WaitReached();
  auto stop = std::async(std::launch::async, [] { return FinishFileWritesForExit(std::chrono::seconds(30)); });
  ASSERT_TRUE(StopHasBegun(dir.path()));
  held.Release();
  EXPECT_EQ(stop.get(), 0);
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(ReadText(dir / "answer.xml"), data);
  EXPECT_TRUE(TempFilesUnder(dir.path()).empty());
}

TEST(PendingWrites, AWriteCutShortLeavesNoTemporaryFile) {
  TempDir dir;
  HeldWrite held("answer.xml");
  auto writer = std::async(std::launch::async, [&] { return WriteFile((dir / "answer.xml").string(), "<a/>", 0644); });
  held.WaitReached();
  ASSERT_EQ(TempFilesUnder(dir.path()).size(), 1u);
  EXPECT_EQ(FinishFileWritesForExit(std::chrono::milliseconds(0)), 1);
#ifndef _WIN32  // Windows lists a removed file until its last handle closes (at the latest, at the exit)
  EXPECT_TRUE(TempFilesUnder(dir.path()).empty());
#endif
  EXPECT_FALSE(fs::exists(dir / "answer.xml"));
  // A write asked for after the stop creates nothing.
  Error late = WriteFile((dir / "late.xml").string(), "<b/>", 0644);
  EXPECT_EQ(late.Kind(), "Stopping");
  EXPECT_FALSE(fs::exists(dir / "late.xml"));
  held.Release();
  (void)writer.get();  // the held write fails or completes; either way no temporary file
  EXPECT_TRUE(TempFilesUnder(dir.path()).empty());
}

}  // namespace
}  // namespace kelvora::platform
