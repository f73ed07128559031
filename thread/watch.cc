#include "thread/watch.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "log/log.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "thread/kept.h"
#include "thread/status.h"
#include "thread/request.h"

namespace kelvora::thread {
namespace {

using namespace std::chrono_literals;

// How long an upload's answer that could not be written waits before the
// next try.
constexpr std::chrono::milliseconds kKeptAnswerPause{5000};

// How far a backup name counts on past names that are taken.
constexpr int kMaxTakenNames = 10000;

const conf::FileInfo* ruleFor(const conf::Thread& t, const std::string& base, bool logTries) {
  if (!t.Request.File.Infos) return nullptr;
  const std::string ext = platform::Extension(base);
  for (const conf::FileInfo& info : *t.Request.File.Infos) {
    if (logTries) {
      log::Debug(t.Title, "event", "Create", "filename", base, "info.Prefix", info.Prefix, "info.Ext", info.Ext);
    }
    bool prefixOk = info.Prefix.empty() || base.starts_with(info.Prefix);
    bool extOk = info.Ext.empty() || info.Ext == ext;
    if (prefixOk && extOk) return &info;
  }
  return nullptr;
}

FileStamp stampOf(const platform::FileStatus& st) { return FileStamp{st.size, st.modTimeNs}; }

// The file as it is now; none when it is gone or cannot be examined.
std::optional<FileStamp> stampNow(const std::string& path) {
  auto st = platform::StatPathNoFollow(path);
  if (!st || !st->exists) return std::nullopt;
  return stampOf(*st);
}

// What a handled file that stays in the folder is remembered as.
void remember(WatchState& state, const std::string& path, const FileStamp* stamp = nullptr) {
  if (stamp) {
    state.handled[path] = *stamp;
  } else if (auto now = stampNow(path)) {
    state.handled[path] = *now;
  } else {
    state.handled.erase(path);
  }
}

struct Settled {
  bool ok = false;  // the size was seen unchanged and the content read whole
  std::string content;
  FileStamp stamp;  // the file when its last byte was read
  std::string retryText;
};

// Waits until the file's size has been seen unchanged, then reads it. Every
// size query and read leaves its outcome in state.err.
Settled settle(const conf::Thread& t, const std::string& path, const std::string& base, WatchState& state) {
  Settled s;
  const std::int64_t retry = t.Request.File.Retry;
  std::int64_t prevSize = -1;
  for (std::int64_t attempt = 0; attempt <= retry;) {
    state.clock->Pause(100ms);
    ++attempt;
    s.retryText = base::Sprintf("%d/%d", attempt, retry);
    auto st = platform::StatPathNoFollow(path);
    state.err = st ? (st->exists ? Error() : platform::NotFoundError("stat", path)) : st.error();
    if (state.err) {
      log::Error(t.Title, "filename", base, "retry", s.retryText, "err", log::ErrMsg(state.err));
      continue;
    }
    if (st->size != prevSize) {
      prevSize = st->size;
      state.clock->Pause(1s);
      continue;
    }
    platform::FileStatus atRead;
    auto data = platform::ReadRegularFile(path, &atRead);
    state.err = data ? Error() : data.error();
    if (state.err) {
      log::Error(t.Title, "filename", base, "retry", s.retryText, "err", log::ErrMsg(state.err));
      break;
    }
    s.stamp = stampOf(atRead);
    if (static_cast<std::int64_t>(data->size()) == prevSize) {
      log::Debug(t.Title, "filename", base, "retry", s.retryText, "filesize", prevSize, "err", "");
      s.content = std::move(*data);
      s.ok = true;
      break;
    }
    log::Warn(t.Title, "filename", base, "retry", s.retryText, "filesize", prevSize, "len(fc)",
              static_cast<std::int64_t>(data->size()), "err", "");
    s.content = std::move(*data);
  }
  return s;
}

void logArrival(const conf::Thread& t, const conf::FileInfo& rule, const std::string& base) {
  if (rule.ErrorLevel == "info") {
    log::Info(t.Title, "filename", base);
  } else if (rule.ErrorLevel == "error") {
    log::Error(t.Title, "filename", base);
  } else {
    log::Warn(t.Title, "filename", base);
  }
}

// Copies the bytes that were sent into the backup folder, then removes the
// request file, but only while it is still the file that was read.
void moveToBackup(const conf::Thread& t, const conf::FileInfo& rule, const std::string& path, const std::string& base,
                  const std::string& bak, const Settled& s, WatchState& state) {
  auto written = writeBackupCopy(t.Request.File.FolderBak, base, s.content, 0777);
  if (!written) {
    // Without a copy the request file stays where it is.
    log::fileLogger().Error(t.Title, "filename", base, "filename_bak", bak, "error_level", rule.ErrorLevel, "err",
                            log::ErrMsg(written.error()));
    remember(state, path, &s.stamp);
    return;
  }
  auto now = platform::StatPathNoFollow(path);
  if (now && !now->exists) {
    state.handled.erase(path);
    return;
  }
  if (!now || !now->isRegular || stampOf(*now) != s.stamp) {
    // Replaced or rewritten after it was read: what was sent has its copy;
    // the new content is a new arrival.
    log::Warn(t.Title, "filename", base, "filename_bak", *written, "err",
              "the file changed while it was uploaded; it stays and is taken again at its next change");
    state.changed.insert(path);
    remember(state, path, &s.stamp);
    return;
  }
  if (platform::RemoveFile(path)) {
    remember(state, path, &s.stamp);
  } else {
    state.handled.erase(path);
  }
}

// Files each worker has handled that stayed in its folder, kept across its
// watches so that a new watch's reading of the folder does not send them again.
std::mutex handledMu;
std::map<std::string, std::map<std::string, FileStamp>>& handledByTitle() {
  static std::map<std::string, std::map<std::string, FileStamp>> m;
  return m;
}

}  // namespace

void markHandled(const std::string& title, const std::string& path) {
  auto now = stampNow(path);
  if (!now) return;
  std::lock_guard g(handledMu);
  handledByTitle()[title][path] = *now;
}

const conf::FileInfo* findRule(const conf::Thread& t, const std::string& path) {
  return ruleFor(t, platform::BaseName(path), true);
}

Result<std::string> writeBackupCopy(const std::string& folderBak, const std::string& base, std::string_view content,
                                    unsigned mode) {
  const std::string first = platform::JoinPath(folderBak, base);
  for (int n = 1; n <= kMaxTakenNames; ++n) {
    std::string dst = n == 1 ? first : platform::NumberedName(first, n);
    Error e = platform::WriteFile(dst, content, mode, platform::Existing::Keep);
    if (!e) return dst;
    if (!platform::IsExists(e)) return std::unexpected(e);
  }
  return std::unexpected(Error::Plain(ErrorKind::Exists, "FileExists", "create " + first + ": the name and the next ones are taken"));
}

bool handleRequestFile(const FolderLock& lock, const platform::WatchItem& event, const conf::Thread& t,
                       WatchState& state) {
  std::unique_lock<std::mutex> held;
  if (lock) held = std::unique_lock(*lock);

  const std::string& path = event.path;
  const std::string base = platform::BaseName(path);
  state.changed.erase(path);
  log::Debug(t.Title, "event", "Create", "filename", base);
  const conf::FileInfo* rule = findRule(t, path);
  log::Debug(t.Title, "event", "Create", "filename", base, "fileinfo", rule != nullptr);
  if (!rule) return false;

  // Only plain files are requests: a link (which could hand over a file
  // this worker may read and others may not), a folder, FIFO, socket or
  // device is left alone.
  if (auto st = platform::StatPathNoFollow(path); st && st->exists && !st->isRegular) {
    log::Warn(t.Title, "filename", base, "err", "not a regular file; left alone");
    remember(state, path);
    return false;
  }

  Settled s = settle(t, path, base, state);
  if (state.err) {
    remember(state, path);
    return t.ExitOnError;
  }
  if (!s.ok) {
    // Never upload a file that may still be growing as if it were complete.
    log::Warn(t.Title, "filename", base, "retry", s.retryText, "err",
              "the file size did not settle; the file stays in the request folder");
    remember(state, path);
    return false;
  }

  logArrival(t, *rule, base);
  const std::string bak =
      t.Request.File.FolderBak.empty() ? "" : platform::JoinPath(t.Request.File.FolderBak, base);
  log::Info(t.Title, "filename", base, "filesize", static_cast<std::int64_t>(s.content.size()), "filename_bak", bak);

  const std::int64_t seqBefore = state.seqNo;
  if (!rule->ContentType.empty()) {
    // Registered before the upload, so that a stop spools the answer from
    // the moment it has arrived.
    KeptAnswer keep;
    keep.request = path;
    KeptRegistration registered(t.Title, &keep);
    auto [next, err] = requestHttpPostFile(t, s.content, rule->ContentType, base, state.seqNo, &keep);
    state.seqNo = next;
    state.err = err;
    if (err.What() == ErrorKind::Stopping) return false;  // the request stays; its answer is spooled
    if (!keep.contents.empty() && !t.ExitOnError) {
      // The service has taken the request and will not answer it again: its
      // answer is written before anything else, and only then the request
      // goes to its backup and is removed.
      log::Error(t.Title, "filename", base, "contents", static_cast<std::int64_t>(keep.contents.size()), "note",
                 "response files could not be written; the answer is kept and written before the next file");
      while (!keep.contents.empty()) {
        state.clock->Pause(kKeptAnswerPause);
        // Spooled: the process is ending; the request stays.
        if (!WriteKeptAnswer(t, keep, state.seqNo)) return false;
      }
      log::Info(t.Title, "filename", base, "no", state.seqNo, "note", "the kept answer is written");
      state.err = {};
    }
  }
  if (state.err) {
    log::fileLogger().Warn(t.Title, "filename", base, "err", log::ErrMsg(state.err));
    if (!rule->ContentType.empty()) {
      StatusFailure(t.Title, state.err);
      StatusNotSent(path, state.err.Message());
    }
    remember(state, path, &s.stamp);
    return t.ExitOnError;
  }
  if (!rule->ContentType.empty()) {
    StatusSuccess(t.Title, 1, state.seqNo > seqBefore ? state.seqNo - seqBefore : 0);
    StatusRequestGone(path);  // sent now, whatever it was before
  }
  if (bak.empty()) {
    remember(state, path, &s.stamp);
    return false;
  }
  moveToBackup(t, *rule, path, base, bak, s, state);
  return false;
}

bool rescanRequestFolder(const FolderLock& lock, const conf::Thread& t, WatchState& state) {
  const std::string& folder = t.Request.File.Folder;
  auto entries = platform::ListDir(folder);
  if (!entries) {
    log::fileLogger().Warn(t.Title, "func", "rescan", "reqFolder", folder, "err", entries.error());
    return false;
  }
  // Forget files that have gone.
  std::unordered_set<std::string> present;
  for (const platform::DirEntry& e : *entries) present.insert(platform::JoinPath(folder, e.name));
  std::erase_if(state.handled, [&](const auto& h) {
    if (present.contains(h.first)) return false;
    StatusRequestGone(h.first);  // a request not sent has left the folder
    return true;
  });
  std::vector<const platform::DirEntry*> todo;
  for (const platform::DirEntry& e : *entries) {
    if (e.infoErr || !e.isRegular || !ruleFor(t, e.name, false)) continue;
    if (auto it = state.handled.find(platform::JoinPath(folder, e.name)); it != state.handled.end()) {
      if (stampNow(it->first) == it->second) continue;
    }
    todo.push_back(&e);
  }
  std::sort(todo.begin(), todo.end(), [](const platform::DirEntry* a, const platform::DirEntry* b) {
    return a->modTime != b->modTime ? a->modTime < b->modTime : a->name < b->name;
  });
  for (const platform::DirEntry* e : todo) {
    auto item = platform::WatchItem::Change(platform::JoinPath(folder, e->name), platform::kCreate);
    if (handleRequestFile(lock, item, t, state)) return true;
  }
  return false;
}

std::pair<bool, Error> WatchRequestFolder(const conf::Thread& t, const FolderLock& lock, platform::Clock& clock) {
  if (t.Request.File.Folder.empty()) {
    // An empty folder would mean the working folder: refuse to watch it.
    Error e = base::Errorf("config:POST_FILE, title:%s, err:request folder is empty; this worker does not run",
                          t.Title);
    log::Error(t.Title, "func", "w.Add(t.Request.File.Folder)", "err", e);
    return {false, e};
  }
  auto watcher = platform::DirWatcher::New();
  if (!watcher) {
    log::fileLogger().Warn(t.Title, "func", "NewWatcher", "err", watcher.error());
    return {false, watcher.error()};
  }
  platform::DirWatcher& w = **watcher;
  if (Error e = w.Add(t.Request.File.Folder)) {
    log::fileLogger().Warn(t.Title, "func", "w.Add(t.Request.File.Folder)", "err", e);
    return {false, e};
  }
  WatchState state;
  state.clock = &clock;
  {
    std::lock_guard g(handledMu);
    state.handled = handledByTitle()[t.Title];
  }
  auto end = [&](std::pair<bool, Error> r) {
    w.Close();
    std::lock_guard g(handledMu);
    handledByTitle()[t.Title] = std::move(state.handled);
    return r;
  };
  // Files that arrived before the watch began are taken now.
  if (rescanRequestFolder(lock, t, state)) return end({false, state.err});
  StatusWorkerReady(t.Title);
  for (;;) {
    platform::WatchItem item = w.Next();
    switch (item.kind) {
      case platform::WatchItem::Kind::Error:
      case platform::WatchItem::Kind::Closed: {
        bool open = item.kind == platform::WatchItem::Kind::Error;
        log::fileLogger().Error(t.Title, "func", "w.Errors", "ok", open, "reqFolder", t.Request.File.Folder,
                                "errMsg", log::ErrMsg(item.err), "err", item.err);
        return end({!t.ExitOnError, item.err});
      }
      case platform::WatchItem::Kind::Lost:
        // Changes were lost: the folder itself says what is waiting.
        log::fileLogger().Warn(t.Title, "func", "w.Errors", "reqFolder", t.Request.File.Folder, "errMsg",
                               log::ErrMsg(item.err), "err", "the folder is read again");
        if (rescanRequestFolder(lock, t, state)) return end({false, state.err});
        break;
      case platform::WatchItem::Kind::Event:
        // A request that was not sent and has left the folder (taken away,
        // or moved by someone) is no longer waiting.
        if (item.ops & (platform::kRemove | platform::kRename)) {
          auto now = platform::StatPathNoFollow(item.path);
          if (now && !now->exists) StatusRequestGone(item.path);
        }
        if (!(item.ops & platform::kCreate) &&
            !((item.ops & platform::kWrite) && state.changed.contains(item.path))) {
          continue;
        }
        if (handleRequestFile(lock, item, t, state)) return end({false, state.err});
        break;
    }
  }
}

}  // namespace kelvora::thread
