/*
 * Trims a backup folder to a file count, at once and again when a wake-up finds the hour is 5.
 * systemPruneSchedule binds the real clock, sleep and folder into callbacks, runPruneTask drives
 * them, and deleteBakFiles removes the files. Nothing is remembered between prunes, so a file
 * whose removal failed is counted again next time.
 */
#include "main/prune.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/console.h"
#include "platform/dir.h"
#include "platform/files.h"

namespace kelvora::shell {

void deleteBakFiles(const std::string& folderBak, std::int64_t maxFileCount) {
  log::Debug("deleteBakFiles", "folderBak", folderBak, "maxFileCount", maxFileCount);
  struct FileInfo {
    std::string Name;
    platform::FileTime ModTime;
  };
  std::vector<FileInfo> files;
  platform::Walk(folderBak, [&](const std::string& path, const platform::DirEntry& e, const Error& err) {
    if (err) {
      log::Debug("deleteBakFiles", "folderBak", folderBak, "maxFileCount", maxFileCount, "path", path, "err", err);
      return;
    }
    if (!e.isDir) files.push_back({path, e.modTime});
  });
  if (static_cast<std::int64_t>(files.size()) <= maxFileCount) return;
  // With 10 files and a maximum of 7, excess is 3; a maximum of 0 selects every file.
  auto excess = static_cast<std::size_t>(static_cast<std::int64_t>(files.size()) - maxFileCount);
  // Only the oldest `excess` need ordering.
  std::nth_element(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(excess), files.end(),
                   [](const FileInfo& a, const FileInfo& b) { return a.ModTime < b.ModTime; });
  // nth_element leaves the oldest files in front but unordered; sorting them makes an interrupted
  // prune lose the oldest first.
  std::sort(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(excess),
            [](const FileInfo& a, const FileInfo& b) { return a.ModTime < b.ModTime; });
  for (std::size_t i = 0; i < excess; ++i) (void)platform::Remove(files[i].Name);
}

void runPruneTask(const PruneSchedule& s, long wakeups) {
  s.prune();
  for (long i = 0; wakeups < 0 || i < wakeups; ++i) {
    s.sleep(kPruneSleep);
    if (s.localHour() == 5) s.prune();
  }
}

PruneSchedule systemPruneSchedule(const std::string& folderBak, std::int64_t maxFileCount) {
  // Folder and count are captured by value, because the schedule outlives this call's arguments.
  return PruneSchedule{
      [] {
        std::tm tm{};
        platform::LocalTime(std::time(nullptr), tm);
        return tm.tm_hour;
      },
      [](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
      [folderBak, maxFileCount] { deleteBakFiles(folderBak, maxFileCount); },
  };
}

}  // namespace kelvora::shell
