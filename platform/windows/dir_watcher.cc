// ReadDirectoryChangesW backend of the directory watcher.
#include "platform/dir_watcher.h"

#include <vector>

#include "platform/errors.h"
#include "platform/file_handles.h"
#include "platform/path.h"
#include "platform/windows/wincompat.h"

namespace kelvora::platform {
namespace {

constexpr DWORD kBufferSize = 65536;
constexpr DWORD kParentBufferSize = 4096;

using windows::KernelHandle;

// The change reads of one folder: its handle (which follows the folder if
// it is moved, and lets others rename and remove it), the read under way,
// its event and its buffer. A read still under way is cancelled and its end
// awaited before the buffer goes.
class ChangeReads {
 public:
  ChangeReads(DWORD bufferSize, DWORD filter) : buf_(bufferSize), filter_(filter) {}
  ~ChangeReads() { stop(); }
  ChangeReads(const ChangeReads&) = delete;
  ChangeReads& operator=(const ChangeReads&) = delete;

  // Opens the folder and arms the first read; the error names what failed.
  Error start(const std::string& path) {
    event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_) return LastSystemError("CreateEvent", path);
    ov_.hEvent = event_.get();
    dir_ = os::Handle(reinterpret_cast<std::intptr_t>(
        CreateFileW(WidePath(path).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr)));
    if (!dir_.valid()) return LastSystemError("CreateFile", path);
    return arm(path);
  }

  Error arm(const std::string& path) {
    ResetEvent(event_.get());
    if (!ReadDirectoryChangesW(dir(), buf_.data(), static_cast<DWORD>(buf_.size()), FALSE, filter_, nullptr, &ov_,
                               nullptr)) {
      return LastSystemError("ReadDirectoryChanges", path);
    }
    return {};
  }

  void stop() {
    if (dir_.valid()) {
      DWORD n = 0;
      if (CancelIoEx(dir(), &ov_)) GetOverlappedResult(dir(), &ov_, &n, TRUE);
      dir_.reset();
    }
  }

  bool active() const { return dir_.valid(); }
  HANDLE event() const { return event_.get(); }

  // The finished read's length in bytes (0: the changes overflowed the
  // buffer); false with GetLastError set when the read failed.
  bool finished(DWORD* n) { return GetOverlappedResult(dir(), &ov_, n, FALSE) != 0; }

  // Each notice of a finished read of `n` bytes: its action and name.
  template <class Visit>
  void each(DWORD n, Visit visit) const {
    for (DWORD off = 0; off < n;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf_.data() + off);
      visit(info->Action, std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
      if (info->NextEntryOffset == 0) break;
      off += info->NextEntryOffset;
    }
  }

 private:
  HANDLE dir() const { return reinterpret_cast<HANDLE>(dir_.get()); }

  KernelHandle event_;
  os::Handle dir_;
  OVERLAPPED ov_{};
  std::vector<char> buf_;
  DWORD filter_;
};

class WinWatcher final : public DirWatcher {
 public:
  WinWatcher() : wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  Error Add(const std::string& folder) override {
    folder_ = CleanPath(folder);
    if (!wake_) return LastSystemError("CreateEvent", folder_);
    // The folder's own removal or move shows only in its parent: a second
    // watch there, for folder names alone, armed before the folder is opened
    // so that a move between the two is never missed. Without one (a
    // drive's root, or a parent this user may not watch), a removal still
    // ends the watch through the first.
    const std::string parent = DirName(folder_);
    name_ = Widen(BaseName(folder_));
    if (parent != folder_ && !name_.empty()) {
      if (parent_.start(parent)) parent_.stop();
    }
    return dir_.start(folder_);
  }

  std::optional<WatchItem> read(std::deque<WatchItem>& queue, int timeoutMs) override {
    HANDLE hs[3] = {dir_.event(), wake_.get(), parent_.event()};
    DWORD w = WaitForMultipleObjects(parent_.active() ? 3 : 2, hs, FALSE,
                                     timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (closed()) return WatchItem{};
    if (w == WAIT_TIMEOUT) return std::nullopt;
    if (w == WAIT_OBJECT_0 + 2) {
      if (const char* what = parentChange()) return removed(what);
      return std::nullopt;
    }
    if (w != WAIT_OBJECT_0) return WatchItem{};
    DWORD n = 0;
    if (!dir_.finished(&n)) {
      DWORD e = GetLastError();
      if (e == ERROR_ACCESS_DENIED) return removed("was removed");
      return WatchItem::Failure(SystemError("ReadDirectoryChanges", folder_, static_cast<int>(e)));
    }
    if (n == 0) {
      queue.push_back(WatchItem::Loss(Error::Plain("SystemError", folder_ + ": changes were lost (buffer overflow)")));
    } else {
      dir_.each(n, [&](DWORD action, std::wstring_view name) {
        if (unsigned ops = opsOf(action)) queue.push_back(WatchItem::Change(JoinPath(folder_, Narrow(name)), ops));
      });
    }
    if (Error e = dir_.arm(folder_)) queue.push_back(WatchItem::Failure(e));
    return std::nullopt;
  }

  void wake() override { SetEvent(wake_.get()); }

 private:
  static unsigned opsOf(DWORD action) {
    switch (action) {
      case FILE_ACTION_ADDED:
      case FILE_ACTION_RENAMED_NEW_NAME:
        return kCreate;
      case FILE_ACTION_REMOVED:
        return kRemove;
      case FILE_ACTION_MODIFIED:
        return kWrite;
      case FILE_ACTION_RENAMED_OLD_NAME:
        return kRename;
      default:
        return 0;
    }
  }

  WatchItem removed(const char* what) const {
    return WatchItem::Failure(
        Error::Plain(ErrorKind::NotFound, "SystemError", "the watched folder " + folder_ + " " + what));
  }

  // What happened to the watched folder by its parent's changes, or null
  // while it is still there.
  const char* parentChange() {
    DWORD n = 0;
    const bool ok = parent_.finished(&n);
    const char* what = nullptr;
    if (!ok || n == 0) {
      // The parent went too, or its changes overflowed: look at the folder.
      DWORD attrs = GetFileAttributesW(WidePath(folder_).c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) what = "was removed";
    } else {
      parent_.each(n, [&](DWORD action, std::wstring_view name) {
        const bool ours = CompareStringOrdinal(name.data(), static_cast<int>(name.size()), name_.data(),
                                               static_cast<int>(name_.size()), TRUE) == CSTR_EQUAL;
        if (ours && action == FILE_ACTION_REMOVED) what = "was removed";
        if (ours && action == FILE_ACTION_RENAMED_OLD_NAME) what = "was moved away";
      });
    }
    if (!ok || parent_.arm(DirName(folder_))) parent_.stop();
    return what;
  }

  static constexpr DWORD kFileChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                        FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                        FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                                        FILE_NOTIFY_CHANGE_SECURITY;

  KernelHandle wake_;
  std::string folder_;
  std::wstring name_;  // the folder's last element, as its parent lists it
  ChangeReads parent_{kParentBufferSize, FILE_NOTIFY_CHANGE_DIR_NAME};
  ChangeReads dir_{kBufferSize, kFileChanges};
};

}  // namespace

Result<std::unique_ptr<DirWatcher>> DirWatcher::New() { return std::unique_ptr<DirWatcher>(new WinWatcher()); }

}  // namespace kelvora::platform
