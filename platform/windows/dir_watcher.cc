// ReadDirectoryChangesW backend of the directory watcher.
#include <atomic>
#include <deque>
#include <vector>

#include "platform/dir_watcher.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {
namespace {

constexpr DWORD kBufferSize = 65536;

class WinWatcher final : public DirWatcher {
 public:
  WinWatcher() { wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~WinWatcher() override {
    Close();
    if (dir_ != INVALID_HANDLE_VALUE) CloseHandle(dir_);
    if (ov_.hEvent) CloseHandle(ov_.hEvent);
    CloseHandle(wake_);
  }

  Error Add(const std::string& folder) override {
    folder_ = CleanPath(folder);
    dir_ = CreateFileW(Widen(folder_).c_str(), FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir_ == INVALID_HANDLE_VALUE) return LastSystemError("CreateFile", folder_);
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    buf_.resize(kBufferSize);
    return arm();
  }

  WatchItem Next() override {
    for (;;) {
      if (closed_.load()) return WatchItem{};
      if (!pending_.empty()) {
        WatchItem item = std::move(pending_.front());
        pending_.pop_front();
        return item;
      }
      HANDLE hs[2] = {ov_.hEvent, wake_};
      DWORD w = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0 || closed_.load()) return WatchItem{};
      DWORD n = 0;
      if (!GetOverlappedResult(dir_, &ov_, &n, FALSE)) {
        DWORD e = GetLastError();
        if (e == ERROR_ACCESS_DENIED) return WatchItem::Failure(Error::Plain("SystemError", "the watched folder " + folder_ + " was removed"));
        return WatchItem::Failure(SystemError("ReadDirectoryChanges", folder_, static_cast<int>(e)));
      }
      if (n == 0) {
        pending_.push_back(WatchItem::Loss(Error::Plain("SystemError", folder_ + ": changes were lost (buffer overflow)")));
      } else {
        parse(n);
      }
      if (Error e = arm()) pending_.push_back(WatchItem::Failure(e));
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    SetEvent(wake_);
  }

 private:
  Error arm() {
    ResetEvent(ov_.hEvent);
    DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                   FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                   FILE_NOTIFY_CHANGE_SECURITY;
    if (!ReadDirectoryChangesW(dir_, buf_.data(), kBufferSize, FALSE, filter, nullptr, &ov_, nullptr)) {
      return LastSystemError("ReadDirectoryChanges", folder_);
    }
    return {};
  }

  void parse(DWORD n) {
    for (DWORD off = 0; off < n;) {
      auto* info = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(buf_.data() + off);
      std::string name = Narrow(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
      unsigned ops = 0;
      switch (info->Action) {
        case FILE_ACTION_ADDED:
        case FILE_ACTION_RENAMED_NEW_NAME: ops = kCreate; break;
        case FILE_ACTION_REMOVED: ops = kRemove; break;
        case FILE_ACTION_MODIFIED: ops = kWrite; break;
        case FILE_ACTION_RENAMED_OLD_NAME: ops = kRename; break;
        default: break;
      }
      if (ops) {
        pending_.push_back(WatchItem::Change(JoinPath(folder_, name), ops));
      }
      if (info->NextEntryOffset == 0) break;
      off += info->NextEntryOffset;
    }
  }

  std::string folder_;
  HANDLE dir_ = INVALID_HANDLE_VALUE;
  HANDLE wake_ = nullptr;
  OVERLAPPED ov_{};
  std::vector<char> buf_;
  std::atomic<bool> closed_{false};
  std::deque<WatchItem> pending_;
};

}  // namespace

Result<std::unique_ptr<DirWatcher>> DirWatcher::New() { return std::unique_ptr<DirWatcher>(new WinWatcher()); }

}  // namespace kelvora::platform
