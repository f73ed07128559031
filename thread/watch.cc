#include "thread/watch.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "thread/request.h"

namespace kelvora::thread {
namespace {

using namespace std::chrono_literals;

}  // namespace

const conf::FileInfo* findRule(const conf::Thread& t, const std::string& path) {
  const std::string base = platform::BaseName(path);
  if (!t.Request.File.Infos) return nullptr;
  std::string ext = platform::Extension(platform::BaseName(path));
  for (const conf::FileInfo& info : *t.Request.File.Infos) {
    log::Debug(t.Title, "event", "Create", "filename", base, "info.Prefix", info.Prefix, "info.Ext", info.Ext);
    bool prefixOk = info.Prefix.empty() || base.starts_with(info.Prefix);
    bool extOk = info.Ext.empty() || info.Ext == ext;
    if (prefixOk && extOk) return &info;
  }
  return nullptr;
}

bool handleRequestFile(const FolderLock& lock, const platform::WatchItem& event, const conf::Thread& t,
                       WatchState& state) {
  std::unique_lock<std::shared_mutex> held;
  if (lock) held = std::unique_lock(*lock);

  const std::string base = platform::BaseName(event.path);
  log::Debug(t.Title, "event", "Create", "filename", base);
  const conf::FileInfo* rule = findRule(t, event.path);
  log::Debug(t.Title, "event", "Create", "filename", base, "fileinfo", rule != nullptr);
  if (!rule) return false;

  // Only plain files are requests: a link (which could hand over a file
  // this worker may read and others may not), a folder, FIFO, socket or
  // device is left alone.
  if (auto st = platform::StatPathNoFollow(event.path); st && st->exists && !st->isRegular) {
    log::Warn(t.Title, "filename", base, "err", "not a regular file; left alone");
    return false;
  }

  // Wait until the size has been seen unchanged, then read the file.
  const std::int64_t retry = t.Request.File.Retry;
  std::int64_t prevSize = -1;
  std::string content;
  bool settled = false;
  std::string retryText;
  for (std::int64_t attempt = 0; attempt <= retry;) {
    std::this_thread::sleep_for(100ms);
    ++attempt;
    retryText = log::Sprintf("%d/%d", attempt, retry);
    auto st = platform::StatPathNoFollow(event.path);
    state.err = st ? (st->exists ? Error() : Error::Plain("SystemError", "stat " + event.path +
                                                                             ": No such file or directory"))
                   : st.error();
    if (state.err) {
      log::Error(t.Title, "filename", base, "retry", retryText, "err", log::ErrMsg(state.err));
      continue;
    }
    if (st->size != prevSize) {
      prevSize = st->size;
      std::this_thread::sleep_for(1s);
      continue;
    }
    auto data = platform::ReadRegularFile(event.path);
    state.err = data ? Error() : data.error();
    if (state.err) {
      log::Error(t.Title, "filename", base, "retry", retryText, "err", log::ErrMsg(state.err));
      break;
    }
    if (static_cast<std::int64_t>(data->size()) == prevSize) {
      log::Debug(t.Title, "filename", base, "retry", retryText, "filesize", prevSize, "err", "");
      content = std::move(*data);
      settled = true;
      break;
    }
    log::Warn(t.Title, "filename", base, "retry", retryText, "filesize", prevSize, "len(fc)",
              static_cast<std::int64_t>(data->size()), "err", "");
    content = std::move(*data);
  }
  if (state.err) return t.ExitOnError;
  if (!settled) {
    // Never upload a file that may still be growing as if it were complete.
    log::Warn(t.Title, "filename", base, "retry", retryText, "err",
              "the file size did not settle; the file stays in the request folder");
    return false;
  }

  if (rule->ErrorLevel == "info") {
    log::Info(t.Title, "filename", base);
  } else if (rule->ErrorLevel == "error") {
    log::Error(t.Title, "filename", base);
  } else {
    log::Warn(t.Title, "filename", base);
  }
  std::string bak = t.Request.File.FolderBak.empty() ? "" : platform::JoinPath(t.Request.File.FolderBak, base);
  log::Info(t.Title, "filename", base, "filesize", static_cast<std::int64_t>(content.size()), "filename_bak", bak);

  if (!rule->ContentType.empty()) {
    auto [next, err] = requestHttpPostFile(t, content, rule->ContentType, base, state.seqNo);
    state.seqNo = next;
    state.err = err;
  }
  // The upload is done: free the content before the file is read again.
  std::string().swap(content);
  if (state.err) {
    log::fileLogger().Warn(t.Title, "filename", base, "err", log::ErrMsg(state.err));
    return t.ExitOnError;
  }
  if (bak.empty()) return false;

  auto again = platform::ReadRegularFile(event.path);
  if (!again) {
    log::fileLogger().Error(t.Title, "filename", base, "filename_bak", bak, "error_level", rule->ErrorLevel, "err",
                            log::ErrMsg(again.error()));
    return false;
  }
  if (Error err = platform::WriteFile(bak, *again, 0777, platform::Links::Refuse)) {
    // Without a copy the request file stays where it is.
    log::fileLogger().Error(t.Title, "filename", base, "filename_bak", bak, "error_level", rule->ErrorLevel, "err",
                            log::ErrMsg(err));
    return false;
  }
  (void)platform::RemoveFile(event.path);
  return false;
}

std::pair<bool, Error> httpPostFile(const conf::Thread& t, const FolderLock& lock) {
  if (t.Request.File.Folder.empty()) {
    // An empty folder would mean the working folder: refuse to watch it.
    Error e = log::Errorf("config:POST_FILE, title:%s, err:request folder is empty; this worker does not run",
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
  for (;;) {
    platform::WatchItem item = w.Next();
    switch (item.kind) {
      case platform::WatchItem::Kind::Error:
      case platform::WatchItem::Kind::Closed: {
        bool open = item.kind == platform::WatchItem::Kind::Error;
        log::fileLogger().Error(t.Title, "func", "w.Errors", "ok", open, "reqFolder", t.Request.File.Folder,
                                "errMsg", log::ErrMsg(item.err), "err", item.err);
        w.Close();
        return {!t.ExitOnError, item.err};
      }
      case platform::WatchItem::Kind::Event:
        if (!(item.ops & platform::kCreate)) continue;
        if (handleRequestFile(lock, item, t, state)) {
          w.Close();
          return {false, state.err};
        }
        break;
    }
  }
}

}  // namespace kelvora::thread
