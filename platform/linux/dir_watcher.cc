// inotify backend of the directory watcher.
#include "platform/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/file_handles.h"
#include "platform/path.h"

namespace kelvora::platform {
namespace {

// A read fails when its buffer cannot hold the next event. An event with the longest name takes 16
// + 256 = 272 bytes, so one read has room for at least 240 of them.
constexpr std::size_t kBufferSize = 65536;

// ENOSPC and EMFILE get their own text because the system's wording (a full disk, too many open
// files) would hide which setting has to be raised.
Error watchError(const char* op, const std::string& path, int code) {
  if (code == ENOSPC) {
    return Error::Plain("SystemError", std::string(op) + " " + path +
                                           ": the system's limit of watches is reached "
                                           "(increase fs.inotify.max_user_watches)");
  }
  if (code == EMFILE) {
    return Error::Plain("SystemError", std::string(op) +
                                           ": too many watchers "
                                           "(increase fs.inotify.max_user_instances)");
  }
  return SystemError(op, path, code);
}

// One inotify instance paired with an eventfd, so that a task sleeping in read can be woken
// without a file change. wake touches nothing but the eventfd.
class InotifyWatcher final : public DirWatcher {
 public:
  InotifyWatcher(os::Handle fd, os::Handle wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

  Error Add(const std::string& folder) override {
    std::string path = CleanPath(folder);
    // IN_EXCL_UNLINK stops events for files that are already deleted but still open somewhere. The
    // end of a write is not asked for, so a change says nothing about whether the file is
    // complete.
    uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF |
                    IN_MOVE_SELF | IN_EXCL_UNLINK;
    int wd = ::inotify_add_watch(fd(), path.c_str(), mask);
    if (wd < 0) return watchError("inotify_add_watch", path, errno);
    (void)wd;
    // Events carry just a name within the folder; parse joins it to this path.
    folder_ = path;
    return {};
  }

  std::optional<WatchItem> read(std::deque<WatchItem>& queue, int timeoutMs) override {
    pollfd fds[2] = {{fd(), POLLIN, 0}, {wakeFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) return std::nullopt;
      return WatchItem::Failure(SystemError("poll", folder_, errno));
    }
    if (n == 0) return std::nullopt;  // nothing within the time
    // Checked before the changes, so a wake wins over pending events. The eventfd is never read
    // back, so after one wake every later poll finds it ready too.
    if (fds[1].revents || closed()) return WatchItem{};
    if (!(fds[0].revents & POLLIN)) return std::nullopt;
    alignas(inotify_event) char buf[kBufferSize];
    ssize_t len = ::read(fd(), buf, sizeof buf);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) return std::nullopt;
      return WatchItem::Failure(SystemError("read", folder_, errno));
    }
    // The changes leave through the queue and the return value is empty, just as after a time-out,
    // so the queue has to be looked at after either.
    parse(buf, static_cast<std::size_t>(len), queue);
    return std::nullopt;
  }

  void wake() override {
    // The result can be ignored: the write would be refused for a full counter, and then the
    // descriptor is readable already.
    uint64_t one = 1;
    (void)!::write(wakeFd(), &one, sizeof one);
  }

 private:
  int fd() const { return static_cast<int>(fd_.get()); }
  int wakeFd() const { return static_cast<int>(wake_.get()); }

  void parse(const char* buf, std::size_t len, std::deque<WatchItem>& queue) {
    for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Records vary in length, since len counts the name with its NUL padding. The offset moves
      // on before any continue below, otherwise a skipped record would be parsed forever.
      off += sizeof(inotify_event) + ev->len;
      // An overflow event has no name, so it must be recognised before the check for an empty len
      // drops it.
      if (ev->mask & IN_Q_OVERFLOW) {
        queue.push_back(WatchItem::Loss(
            Error::Plain("SystemError", "inotify: " + folder_ + ": changes were lost (queue overflow)")));
        continue;
      }
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        const char* what = (ev->mask & IN_UNMOUNT)     ? "was unmounted"
                           : (ev->mask & IN_MOVE_SELF) ? "was moved away"
                                                       : "was removed";
        queue.push_back(WatchItem::Failure(
            Error::Plain(ErrorKind::NotFound, "SystemError", "inotify: the watched folder " + folder_ + " " + what)));
        continue;
      }
      // The kernel sends this after a watch is gone; the removal or unmount itself was reported
      // above.
      if (ev->mask & IN_IGNORED) continue;
      if (ev->len == 0) continue;
      unsigned ops = 0;
      // A file renamed into the folder counts as created, so a temporary file moved onto its final
      // name shows up as kCreate for the final name.
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
      if (ev->mask & IN_MODIFY) ops |= kWrite;
      if (ev->mask & IN_DELETE) ops |= kRemove;
      if (ev->mask & IN_MOVED_FROM) ops |= kRename;
      if (ev->mask & IN_ATTRIB) ops |= kChmod;
      if (ops == 0) continue;
      queue.push_back(WatchItem::Change(JoinPath(folder_, ev->name), ops));
    }
  }

  os::Handle fd_;
  os::Handle wake_;
  std::string folder_;  // set by Add before the first Next
};

}  // namespace

Result<std::unique_ptr<DirWatcher>> DirWatcher::New() {
  // Non-blocking, so that a read finding nothing after poll gives EAGAIN instead of hanging where
  // wake cannot reach it.
  os::Handle fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd.valid()) return std::unexpected(watchError("inotify_init", "", errno));
  os::Handle wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return std::unexpected(LastSystemError("eventfd", ""));
  return std::unique_ptr<DirWatcher>(new InotifyWatcher(std::move(fd), std::move(wake)));
}

}  // namespace kelvora::platform
