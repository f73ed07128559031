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
#include "platform/files.h"
#include "platform/path.h"
#include "thread/kept.h"
#include "thread/request.h"
#include "thread/status.h"
#include "thread/stop.h"

namespace kelvora::thread {
namespace {

using namespace std::chrono_literals;

// How long an upload's answer that could not be written waits before the
// next try.
constexpr std::chrono::milliseconds kKeptAnswerPause{5000};

// How far a backup name counts on past names that are taken.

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
  std::string content;
  FileStamp stamp;  // the file when its last byte was read
  std::string retryText;
};

using Ticks = std::chrono::steady_clock::time_point;

// The settle's pauses: before every attempt, and after a size change.
constexpr std::chrono::milliseconds kAttemptPause{100};
constexpr std::chrono::milliseconds kSizePause{1000};
// How often a request its writer still holds open is tried again, and
// after how long that is reported.
constexpr std::chrono::milliseconds kHeldPause{1000};
constexpr std::chrono::minutes kHeldLong{10};
constexpr const char* kHeldReason = "held open by another program";

enum class Step {
  Wait,       // its next attempt is due later
  Settled,    // the size was seen unchanged and the content read whole
  Failed,     // the last size query failed, or the read did (state.err)
  Unsettled,  // the attempts ran out while the size kept changing
  Gone,       // the file has left the folder
};

// One attempt of a waiting request: the size query, and the read once the
// size has been seen unchanged. The records are those of the settle as
// it always was; only the pauses between attempts are the caller's.
Step attempt(const conf::Thread& t, const std::string& path, Waiting& w, WatchState& state, Settled& out) {
  const std::string base = platform::BaseName(path);
  const std::int64_t retry = t.Request.File.Retry;
  ++w.attempt;
  const bool last = w.attempt > retry;
  out.retryText = base::Sprintf("%d/%d", w.attempt, retry);
  const Ticks now = state.clock->Ticks();
  auto st = platform::StatPathNoFollow(path);
  if (st && !st->exists) {
    // Gone before it settled: taken by another worker of this folder (or
    // taken away); nothing is left to send.
    log::Debug(t.Title, "filename", base, "retry", out.retryText, "note", "gone from the folder before it was sent");
    return Step::Gone;
  }
  Error err = st ? Error() : st.error();
  if (err) {
    log::Error(t.Title, "filename", base, "retry", out.retryText, "err", log::ErrMsg(err));
    state.err = err;
    w.due = now + kAttemptPause;
    return last ? Step::Failed : Step::Wait;
  }
  if (st->size != w.prevSize) {
    w.prevSize = st->size;
    w.due = now + kSizePause + kAttemptPause;
    return last ? Step::Unsettled : Step::Wait;
  }
  platform::FileStatus atRead;
  auto data = platform::ReadFinishedFile(path, &atRead);
  if (!data && data.error().IsInUse()) {
    // Its writer still has it: not finished, and no attempt spent. Once
    // free it is read as soon as its size is seen unchanged.
    w.attempt = 0;
    w.due = now + kHeldPause;
    if (!w.heldSince) {
      w.heldSince = now;
      log::Debug(t.Title, "filename", base, "retry", out.retryText, "err", kHeldReason);
    } else if (!w.heldLong && now - *w.heldSince >= kHeldLong) {
      w.heldLong = true;
      log::Warn(t.Title, "filename", base, "err",
                std::string(kHeldReason) + " for 10 minutes; it is sent as soon as it is free");
      StatusNotSent(path, kHeldReason);
    }
    return Step::Wait;
  }
  w.heldSince.reset();
  if (!data) {
    log::Error(t.Title, "filename", base, "retry", out.retryText, "err", log::ErrMsg(data.error()));
    state.err = data.error();
    return Step::Failed;
  }
  state.err = {};
  if (static_cast<std::int64_t>(data->size()) == w.prevSize) {
    log::Debug(t.Title, "filename", base, "retry", out.retryText, "filesize", w.prevSize, "err", "");
    out.content = std::move(*data);
    out.stamp = stampOf(atRead);
    return Step::Settled;
  }
  log::Warn(t.Title, "filename", base, "retry", out.retryText, "filesize", w.prevSize, "len(fc)",
            static_cast<std::int64_t>(data->size()), "err", "");
  w.due = now + kAttemptPause;
  return last ? Step::Unsettled : Step::Wait;
}

// A request whose attempts ended without a whole content: it stays, and is
// taken again at its next change. True when the watch must stop.
bool endUnsent(const conf::Thread& t, const std::string& path, Step step, const Settled& s, WatchState& state) {
  state.waiting.erase(path);
  remember(state, path);
  state.again.insert(path);
  if (step == Step::Failed) return t.ExitOnError;
  // Never upload a file that may still be growing as if it were complete.
  log::Warn(t.Title, "filename", platform::BaseName(path), "retry", s.retryText, "err",
            "the file size did not settle; the file stays in the request folder");
  return false;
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
    state.again.insert(path);
    remember(state, path, &s.stamp);
    return;
  }
  if (Error e = platform::RemoveEvenReadOnly(path)) {
    // Sent and copied: it is not sent again, and a later start finds its
    // copy already in the backup folder.
    log::Error(t.Title, "filename", base, "filename_bak", *written, "note",
               "sent and copied to the backup folder, but it could not be removed from the request folder; it is "
               "not sent again",
               "err", log::ErrMsg(e));
    StatusNotSent(path, "sent, but it could not be removed from the request folder: " + e.Message());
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
                                    unsigned mode, SameCopy same) {
  auto free = platform::WriteUnderFreeName(
      platform::JoinPath(folderBak, base), content, mode, platform::FolderSync::Now,
      same == SameCopy::Reuse ? platform::SameContent::Reuse : platform::SameContent::Distinct);
  if (!free) return std::unexpected(free.error());
  return free->path;
}

namespace {

// Sends a settled request: its arrival record, the upload and its answer,
// and the move to the backup folder. The caller holds the folder's lock.
// True when the watch must stop.
bool sendRequest(const conf::Thread& t, const conf::FileInfo& rule, const std::string& path, const Settled& s,
                 WatchState& state) {
  const std::string base = platform::BaseName(path);
  // No upload starts once a stop has begun: the request stays for the next
  // watch (after new settings, or at the next start).
  std::optional<Exchange> exchange;
  if (!rule.ContentType.empty()) {
    exchange.emplace();
    if (!exchange->admitted()) {
      state.err = {};
      return true;
    }
  }
  logArrival(t, rule, base);
  const std::string bak = t.Request.File.FolderBak.empty() ? "" : platform::JoinPath(t.Request.File.FolderBak, base);
  log::Info(t.Title, "filename", base, "filesize", static_cast<std::int64_t>(s.content.size()), "filename_bak", bak);

  state.err = {};
  const std::int64_t seqBefore = state.seqNo;
  if (!rule.ContentType.empty()) {
    // Registered before the upload, so that a stop spools the answer from
    // the moment it has arrived.
    KeptAnswer keep;
    keep.request = path;
    KeptRegistration registered(t.Title, &keep);
    auto [next, err] = requestHttpPostFile(t, s.content, rule.ContentType, base, state.seqNo, &keep);
    exchange.reset();  // its answer is written or kept: a stop spools what is owed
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
    if (!rule.ContentType.empty()) {
      StatusFailure(t.Title, state.err);
      StatusNotSent(path, state.err.Message());
    }
    remember(state, path, &s.stamp);
    state.again.insert(path);  // sent at its next change
    return t.ExitOnError;
  }
  if (!rule.ContentType.empty()) {
    StatusSuccess(t.Title, 1, state.seqNo > seqBefore ? state.seqNo - seqBefore : 0);
    StatusRequestGone(path);  // sent now, whatever it was before
  }
  if (bak.empty()) {
    remember(state, path, &s.stamp);
    return false;
  }
  moveToBackup(t, rule, path, base, bak, s, state);
  return false;
}

}  // namespace

bool arriveRequest(const conf::Thread& t, const std::string& path, WatchState& state) {
  if (state.waiting.contains(path)) return true;  // its settle sees the change
  const std::string base = platform::BaseName(path);
  log::Debug(t.Title, "event", "Create", "filename", base);
  const conf::FileInfo* rule = findRule(t, path);
  log::Debug(t.Title, "event", "Create", "filename", base, "fileinfo", rule != nullptr);
  if (!rule) return false;
  state.again.erase(path);
  // Only plain files are requests: a link (which could hand over a file
  // this worker may read and others may not), a folder, FIFO, socket or
  // device is left alone.
  if (auto st = platform::StatPathNoFollow(path); st && st->exists && !st->isRegular) {
    log::Warn(t.Title, "filename", base, "err", "not a regular file; left alone");
    remember(state, path);
    return false;
  }
  Waiting w;
  w.order = ++state.arrivals;
  w.rule = rule;
  w.due = state.clock->Ticks() + kAttemptPause;
  state.waiting[path] = w;
  return true;
}

bool handleRequestFile(const FolderLock& lock, const platform::WatchItem& event, const conf::Thread& t,
                       WatchState& state) {
  const std::string& path = event.path;
  state.waiting.erase(path);
  if (!arriveRequest(t, path, state)) return false;
  // The watch's own steps, for this request alone.
  for (;;) {
    auto it = state.waiting.find(path);
    if (it == state.waiting.end()) return false;
    if (it->second.heldLong) {
      // Left waiting for the watch, which takes it when it is free.
      state.waiting.erase(it);
      return false;
    }
    if (const Ticks now = state.clock->Ticks(); now < it->second.due) {
      state.clock->Pause(std::chrono::ceil<std::chrono::milliseconds>(it->second.due - now));
      continue;
    }
    if (settleWaiting(lock, t, state)) return true;
  }
}

bool settleWaiting(const FolderLock& lock, const conf::Thread& t, WatchState& state) {
  std::vector<std::pair<std::uint64_t, std::string>> due;
  const Ticks now = state.clock->Ticks();
  for (const auto& [path, w] : state.waiting) {
    if (w.due <= now) due.emplace_back(w.order, path);
  }
  std::sort(due.begin(), due.end());
  for (const auto& [order, path] : due) {
    auto it = state.waiting.find(path);
    if (it == state.waiting.end()) continue;
    Settled s;
    const Step step = attempt(t, path, it->second, state, s);
    if (step == Step::Wait) continue;
    if (step == Step::Gone) {
      state.waiting.erase(it);
      state.handled.erase(path);
      state.again.erase(path);
      continue;
    }
    if (step != Step::Settled) {
      if (endUnsent(t, path, step, s, state)) return true;
      continue;
    }
    const conf::FileInfo& rule = *it->second.rule;
    state.waiting.erase(it);
    std::unique_lock<std::mutex> held;
    if (lock) held = std::unique_lock(*lock);
    // Another worker on this folder may have taken it, or it may have
    // changed, while this one waited for the lock.
    auto st = platform::StatPathNoFollow(path);
    if (st && !st->exists) {
      // Taken (sent and moved) by another worker of this folder.
      log::Debug(t.Title, "filename", platform::BaseName(path), "note", "taken by another worker of this folder");
      continue;
    }
    if (!st) {
      state.err = st.error();
      log::Error(t.Title, "filename", platform::BaseName(path), "retry", s.retryText, "err", log::ErrMsg(state.err));
      if (t.ExitOnError) return true;
      continue;
    }
    if (stampOf(*st) != s.stamp) {
      arriveRequest(t, path, state);
      continue;
    }
    if (sendRequest(t, rule, path, s, state)) return true;
  }
  return false;
}

void rescanRequestFolder(const conf::Thread& t, WatchState& state) {
  const std::string& folder = t.Request.File.Folder;
  auto entries = platform::ListDir(folder);
  if (!entries) {
    log::fileLogger().Warn(t.Title, "func", "rescan", "reqFolder", folder, "err", entries.error());
    return;
  }
  // Forget files that have gone.
  std::unordered_set<std::string> present;
  for (const platform::DirEntry& e : *entries) present.insert(platform::JoinPath(folder, e.name));
  std::erase_if(state.handled, [&](const auto& h) {
    if (present.contains(h.first)) return false;
    StatusRequestGone(h.first);  // a request not sent has left the folder
    state.again.erase(h.first);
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
  for (const platform::DirEntry* e : todo) arriveRequest(t, platform::JoinPath(folder, e->name), state);
}

namespace {

// What one item of the watcher means for the watch: an arrival, a change
// of a request not sent, or the end. Gives the watch's result when it ends.
std::optional<std::pair<bool, Error>> takeItem(const conf::Thread& t, const platform::WatchItem& item,
                                               WatchState& state) {
  switch (item.kind) {
    case platform::WatchItem::Kind::Closed:
      // Closed for a stop: the watch ends without an error.
      if (StopBegun()) return std::pair{false, Error()};
      [[fallthrough]];
    case platform::WatchItem::Kind::Error: {
      bool open = item.kind == platform::WatchItem::Kind::Error;
      log::fileLogger().Error(t.Title, "func", "w.Errors", "ok", open, "reqFolder", t.Request.File.Folder, "errMsg",
                              log::ErrMsg(item.err), "err", item.err);
      return std::pair{!t.ExitOnError, item.err};
    }
    case platform::WatchItem::Kind::Lost:
      // Changes were lost: the folder itself says what is waiting.
      log::fileLogger().Warn(t.Title, "func", "w.Errors", "reqFolder", t.Request.File.Folder, "errMsg",
                             log::ErrMsg(item.err), "err", "the folder is read again");
      rescanRequestFolder(t, state);
      return std::nullopt;
    case platform::WatchItem::Kind::Event:
      break;
  }
  // A request that was not sent and has left the folder (taken away, or
  // moved by someone) is no longer waiting.
  if (item.ops & (platform::kRemove | platform::kRename)) {
    auto now = platform::StatPathNoFollow(item.path);
    if (now && !now->exists) StatusRequestGone(item.path);
  }
  if (item.ops & platform::kCreate) {
    arriveRequest(t, item.path, state);
  } else if ((item.ops & (platform::kWrite | platform::kChmod)) && state.again.contains(item.path)) {
    // A request not sent, saved again or touched: a new arrival.
    auto it = state.handled.find(item.path);
    if (it == state.handled.end() || stampNow(item.path) != it->second) arriveRequest(t, item.path, state);
  }
  return std::nullopt;
}

// At most this many items are taken from the watcher at a time before the
// waiting requests' due attempts run (a writer's flood of changes holds
// nothing back).
constexpr int kItemsPerTurn = 1000;

}  // namespace

std::pair<bool, Error> WatchRequestFolder(const conf::Thread& t, const FolderLock& lock, platform::Clock& clock) {
  if (t.Request.File.Folder.empty()) {
    // An empty folder would mean the working folder: refuse to watch it.
    Error e =
        base::Errorf("config:POST_FILE, title:%s, err:request folder is empty; this worker does not run", t.Title);
    // The record's "func" value is fixed: log readers match it as written.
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
    // The record's "func" value is fixed: log readers match it as written.
    log::fileLogger().Warn(t.Title, "func", "w.Add(t.Request.File.Folder)", "err", e);
    return {false, e};
  }
  // A stop closes the watcher: the watch ends after the request under way.
  WatcherRegistration registered(&w);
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
  rescanRequestFolder(t, state);
  StatusWorkerReady(t.Title);
  for (;;) {
    if (StopBegun()) return end({false, {}});
    if (settleWaiting(lock, t, state)) return end({false, state.err});
    std::optional<platform::WatchItem> item;
    if (state.waiting.empty()) {
      item = w.Next();
    } else {
      // Until the next attempt is due, or something arrives.
      Ticks next = Ticks::max();
      for (const auto& [path, waiting] : state.waiting) next = std::min(next, waiting.due);
      const Ticks now = clock.Ticks();
      if (next > now) {
        clock.PauseUnlessWoken(std::chrono::ceil<std::chrono::milliseconds>(next - now),
                               [&](std::chrono::milliseconds d) {
                                 item = w.NextWithin(d);
                                 return item.has_value();
                               });
      } else {
        item = w.NextWithin(std::chrono::milliseconds(0));
      }
    }
    for (int n = 0; item && n < kItemsPerTurn; ++n) {
      if (auto ended = takeItem(t, *item, state)) return end(*ended);
      item = w.NextWithin(std::chrono::milliseconds(0));
    }
    if (item) {
      if (auto ended = takeItem(t, *item, state)) return end(*ended);
    }
  }
}

}  // namespace kelvora::thread
