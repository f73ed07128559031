/*
 * Exercises a folder watcher against real folders: which changes it reports and in what order, and
 * how it signals a lost folder, a close or an overflowed queue. Each test makes its own temporary
 * folder and changes it through the file system. Where items are expected, they are read through a
 * helper that bounds the blocking Next(), so a missing item fails the test instead of hanging it.
 * The watch has to be added before the changes, since the tests expect only what happens
 * afterwards.
 */
#include "platform/dir_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/test_support.h"

namespace kelvora::platform {
namespace {

using kelvora::testing::TempDir;
using kelvora::testing::WriteText;
namespace fs = std::filesystem;

std::unique_ptr<DirWatcher> watch(const fs::path& dir) {
  auto w = DirWatcher::New();
  EXPECT_TRUE(w.has_value());
  // Add() returns an Error that tests true on failure, so false here means the folder is being
  // watched.
  EXPECT_FALSE((*w)->Add(dir.string()));
  return std::move(*w);
}

// Next() with a bound: gives Closed after the time-out.
WatchItem next(DirWatcher& w, int seconds = 5) {
  auto f = std::async(std::launch::async, [&] { return w.Next(); });
  if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    // Close() has to come before f.get(): it ends the Next() still blocked in the other task,
    // which get() would otherwise wait for without limit.
    w.Close();
    ADD_FAILURE() << "no item within " << seconds << " s";
  }
  return f.get();
}

TEST(DirWatcher, ReportsChangesInsideTheFolderOnly) {
  TempDir dir, outside;
  fs::create_directory(dir / "sub");
  // Started after "sub" is made, so the folder's own creation is not among the expected items.
  auto w = watch(dir.path());
  WriteText(dir / "new.xml", "a");  // Create, Write
  WriteText(outside / "moved.xml", "b");
  fs::rename(outside / "moved.xml", dir / "in.xml");  // Create
  WriteText(dir / "sub" / "hidden.xml", "c");         // not seen
#ifndef _WIN32
  fs::permissions(dir / "new.xml", fs::perms(0600));  // Chmod
#endif
  fs::rename(dir / "new.xml", dir / "renamed.xml");  // Rename (old), Create (new)
  fs::remove(dir / "in.xml");                        // Remove
  fs::create_directory(dir / "made");                // Create
  WriteText(dir / "last", "");

  std::vector<std::string> seen;
  // "last" marks the end: the loop stops at its first item, so later ones for that file are not
  // compared. The bound of 50 ends the loop if the marker never arrives.
  for (int i = 0; i < 50; ++i) {
    WatchItem item = next(*w);
    ASSERT_EQ(item.kind, WatchItem::Kind::Event);
    std::string name = fs::path(item.path).filename().string();
    EXPECT_EQ(fs::path(item.path).parent_path(), dir.path());
    std::string ops;
    if (item.ops & kCreate) ops += "C";
    if (item.ops & kWrite) ops += "W";
    if (item.ops & kRemove) ops += "D";
    if (item.ops & kRename) ops += "R";
    if (item.ops & kChmod) ops += "M";
    seen.push_back(name + ":" + ops);
    if (name == "last") break;
  }
#ifdef _WIN32
  // Windows may report one write as several; it has no change of mode.
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  std::vector<std::string> want{"new.xml:C",     "new.xml:W", "in.xml:C", "new.xml:R",
                                "renamed.xml:C", "in.xml:D",  "made:C",   "last:C"};
#else
  std::vector<std::string> want{"new.xml:C",     "new.xml:W", "in.xml:C", "new.xml:M", "new.xml:R",
                                "renamed.xml:C", "in.xml:D",  "made:C",   "last:C"};
#endif
  EXPECT_EQ(seen, want);
}

TEST(DirWatcher, RemovedOrMovedFolderIsAnError) {
  for (bool moved : {true, false}) {
    // Wine keeps a removed folder until its last handle closes, and says nothing.
    if (!moved && kelvora::testing::UnderWine()) continue;
    TempDir dir;
    fs::create_directory(dir / "w");
    auto w = watch(dir / "w");
    if (moved) {
      fs::rename(dir / "w", dir / "elsewhere");
    } else {
      fs::remove(dir / "w");
    }
    WatchItem item = next(*w);
    ASSERT_EQ(item.kind, WatchItem::Kind::Error) << moved;
    EXPECT_NE(item.err.Message().find(moved ? "was moved away" : "was removed"), std::string::npos)
        << item.err.Message();
  }
}

TEST(DirWatcher, CloseFromAnotherTaskEndsNext) {
  TempDir dir;
  auto w = watch(dir.path());
  std::thread closer([&] {
    // Gives next() time to block first; 50 ms is far below its 5 s bound, so a Closed item comes
    // from this Close() and not from the time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w->Close();
  });
  EXPECT_EQ(next(*w).kind, WatchItem::Kind::Closed);
  closer.join();
  w->Close();  // again: harmless
  EXPECT_EQ(w->Next().kind, WatchItem::Kind::Closed);
  auto fresh = DirWatcher::New();
  ASSERT_TRUE(fresh);
  (*fresh)->Close();  // before Add
}

TEST(DirWatcher, AddFailsForMissingFolder) {
  TempDir dir;
  auto w = DirWatcher::New();
  ASSERT_TRUE(w);
  Error e = (*w)->Add((dir / "absent").string());
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("absent"), std::string::npos);
}

TEST(DirWatcher, LostChangesAreReported) {
  KELVORA_NEEDS_REAL_WINDOWS("Wine does not report an overflow of the change buffer");
  TempDir dir;
  auto w = watch(dir.path());
  // Nothing is read while the caller is busy: the system's queue overflows.
  int limit = 16384;
  if (auto f = std::ifstream("/proc/sys/fs/inotify/max_queued_events")) f >> limit;
  // One new file gives at least one change, so with a limit of 16384 the 16484 files exceed the
  // queue while nothing reads it.
  for (int i = 0; i < limit + 100; ++i) WriteText(dir / ("f" + std::to_string(i)), "");
  bool overflow = false;
  // The Lost item may follow many queued events, so they are drained first; a time-out in next()
  // yields Closed and ends the loop early.
  for (int i = 0; i < 3 * limit && !overflow; ++i) {
    WatchItem item = next(*w);
    if (item.kind == WatchItem::Kind::Lost) overflow = item.err.Message().find("lost") != std::string::npos;
    if (item.kind == WatchItem::Kind::Closed) break;
  }
  EXPECT_TRUE(overflow);
}

}  // namespace
}  // namespace kelvora::platform
