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
    end(dir_, ov_);
    end(parent_, parentOv_);
    CloseHandle(wake_);
  }

  // A read still under way is cancelled and its end awaited before the
  // buffer it writes to goes.
  static void end(HANDLE h, OVERLAPPED& ov) {
    if (h != INVALID_HANDLE_VALUE) {
      DWORD n = 0;
      if (CancelIoEx(h, &ov)) GetOverlappedResult(h, &ov, &n, TRUE);
      CloseHandle(h);
    }
    if (ov.hEvent) CloseHandle(ov.hEvent);
  }

  Error Add(const std::string& folder) override {
    folder_ = CleanPath(folder);
    if (!wake_) return LastSystemError("CreateEvent", folder_);
    // The folder's own removal or move shows only in its parent: a second
    // watch there, for folder names alone, armed before the folder is opened
    // so that a move between the two is never missed (the folder's handle
    // follows it wherever it goes). Without one (a drive's root), a removal
    // still ends the watch through the first.
    const std::string parent = DirName(folder_);
    name_ = Widen(BaseName(folder_));
    if (parent != folder_ && !name_.empty()) {
      parent_ = openFolder(parent);
      if (parent_ != INVALID_HANDLE_VALUE) {
        parentOv_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        parentBuf_.resize(kParentBufferSize);
        if (!parentOv_.hEvent || !armParent()) {
          CloseHandle(parent_);
          parent_ = INVALID_HANDLE_VALUE;
        }
      }
    }
    dir_ = openFolder(folder_);
    if (dir_ == INVALID_HANDLE_VALUE) return LastSystemError("CreateFile", folder_);
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov_.hEvent) return LastSystemError("CreateEvent", folder_);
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
      HANDLE hs[3] = {ov_.hEvent, wake_, parentOv_.hEvent};
      DWORD w = WaitForMultipleObjects(parent_ != INVALID_HANDLE_VALUE ? 3 : 2, hs, FALSE, INFINITE);
      if (closed_.load()) return WatchItem{};
      if (w == WAIT_OBJECT_0 + 2) {
        if (const char* what = parentChange()) {
          return WatchItem::Failure(
              Error::Plain(ErrorKind::NotFound, "SystemError", "the watched folder " + folder_ + " " + what));
        }
        continue;
      }
      if (w != WAIT_OBJECT_0) return WatchItem{};
      DWORD n = 0;
      if (!GetOverlappedResult(dir_, &ov_, &n, FALSE)) {
        DWORD e = GetLastError();
        if (e == ERROR_ACCESS_DENIED) return WatchItem::Failure(Error::Plain(ErrorKind::NotFound, "SystemError", "the watched folder " + folder_ + " was removed"));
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
  static constexpr DWORD kParentBufferSize = 4096;

  // A folder's handle for overlapped change reads; it follows the folder
  // if it is moved, and lets others rename and remove it.
  static HANDLE openFolder(const std::string& path) {
    return CreateFileW(Widen(path).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  }

  bool armParent() {
    ResetEvent(parentOv_.hEvent);
    return ReadDirectoryChangesW(parent_, parentBuf_.data(), kParentBufferSize, FALSE, FILE_NOTIFY_CHANGE_DIR_NAME,
                                 nullptr, &parentOv_, nullptr) != 0;
  }

  // What happened to the watched folder by its parent's changes, or null
  // while it is still there.
  const char* parentChange() {
    DWORD n = 0;
    const bool ok = GetOverlappedResult(parent_, &parentOv_, &n, FALSE) != 0;
    const char* what = nullptr;
    if (!ok || n == 0) {
      // The parent went too, or its changes overflowed: look at the folder.
      DWORD attrs = GetFileAttributesW(Widen(folder_).c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) what = "was removed";
    } else {
      for (DWORD off = 0; off < n;) {
        auto* info = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(parentBuf_.data() + off);
        std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
        const bool ours = CompareStringOrdinal(name.data(), static_cast<int>(name.size()), name_.data(),
                                               static_cast<int>(name_.size()), TRUE) == CSTR_EQUAL;
        if (ours && info->Action == FILE_ACTION_REMOVED) what = "was removed";
        if (ours && info->Action == FILE_ACTION_RENAMED_OLD_NAME) what = "was moved away";
        if (info->NextEntryOffset == 0) break;
        off += info->NextEntryOffset;
      }
    }
    if (!ok || !armParent()) {
      CloseHandle(parent_);
      parent_ = INVALID_HANDLE_VALUE;
    }
    return what;
  }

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
  std::wstring name_;  // the folder's last element, as its parent lists it
  HANDLE dir_ = INVALID_HANDLE_VALUE;
  HANDLE parent_ = INVALID_HANDLE_VALUE;
  OVERLAPPED parentOv_{};
  std::vector<char> parentBuf_;
  HANDLE wake_ = nullptr;
  OVERLAPPED ov_{};
  std::vector<char> buf_;
  std::atomic<bool> closed_{false};
  std::deque<WatchItem> pending_;
};

}  // namespace

Result<std::unique_ptr<DirWatcher>> DirWatcher::New() { return std::unique_ptr<DirWatcher>(new WinWatcher()); }

}  // namespace kelvora::platform
