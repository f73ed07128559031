// Whole-file reads and durable writes, written once over the primitives of
// each operating system (file_handles.h).
#include "platform/files.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "platform/file_handles.h"
#include "platform/path.h"

namespace kelvora::platform {

namespace {

// The whole-file writes under way, so that a process about to end lets
// them finish and leaves no temporary file behind.
struct PendingWrites {
  std::mutex mu;
  std::condition_variable done;
  bool stopping = false;
  std::map<const void*, std::string> temps;  // the writes under way, by their PendingWrite
};
PendingWrites& pendingWrites() {
  static auto* p = new PendingWrites;  // used until the very end of the process
  return *p;
}

// Registers one whole-file write for its lifetime. Once the process is
// stopping (FinishFileWritesForExit) a new write is not admitted.
class PendingWrite {
 public:
  PendingWrite() {
    PendingWrites& p = pendingWrites();
    std::lock_guard lock(p.mu);
    if (p.stopping) return;
    admitted_ = true;
    p.temps.emplace(this, std::string());
  }
  ~PendingWrite() {
    if (!admitted_) return;
    PendingWrites& p = pendingWrites();
    std::lock_guard lock(p.mu);
    p.temps.erase(this);
    if (p.temps.empty()) p.done.notify_all();
  }
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;

  bool admitted() const { return admitted_; }
  // The temporary file this write has created, removed at exit if the write
  // has not finished by then.
  void setTemp(const std::string& tmp) {
    PendingWrites& p = pendingWrites();
    std::lock_guard lock(p.mu);
    p.temps[this] = tmp;
  }

 private:
  bool admitted_ = false;
};

}  // namespace

int FinishFileWritesForExit(std::chrono::milliseconds limit) {
  PendingWrites& p = pendingWrites();
  std::unique_lock lock(p.mu);
  p.stopping = true;
  p.done.wait_for(lock, limit, [&] { return p.temps.empty(); });
  int cut = 0;
  for (const auto& [write, tmp] : p.temps) {
    ++cut;
    if (!tmp.empty()) (void)Remove(tmp);
  }
  return cut;
}

std::string RandomName() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()),
                      static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
    return std::mt19937_64(seq);
  }());
  char tag[20];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(gen()));
  return tag;
}

std::string TempSibling(const std::string& path) {
  // Of one short length whatever the final name's: every name the file
  // system takes can be written through it.
  return JoinPath(DirName(path), "." + RandomName() + ".tmp");
}

Result<std::string> ReadTail(const std::string& path, std::int64_t maxBytes) {
  auto h = os::OpenRead(path, /*regularOnly=*/true);
  if (!h) return std::unexpected(h.error());
  auto st = os::Status(*h, path);
  if (!st) return std::unexpected(st.error());
  const std::int64_t from = st->size > maxBytes ? st->size - maxBytes : 0;
  if (from > 0) {
    if (Error e = os::Seek(*h, from, path)) return std::unexpected(e);
  }
  auto text = os::ReadAll(*h, path);
  if (!text) return text;
  if (from > 0) {
    const std::size_t line = text->find('\n');
    text->erase(0, line == std::string::npos ? text->size() : line + 1);
  }
  if (static_cast<std::int64_t>(text->size()) > maxBytes) {
    text->erase(0, text->size() - static_cast<std::size_t>(maxBytes));
  }
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  auto h = os::OpenRead(path, /*regularOnly=*/false);
  if (!h) return std::unexpected(h.error());
  return os::ReadAll(*h, path);
}

namespace {
Result<std::string> readRegular(const std::string& path, FileStatus* atRead, std::int64_t maxBytes,
                                os::Writers writers) {
  // Checked and read through one handle: what is read is what was checked.
  auto h = os::OpenRead(path, /*regularOnly=*/true, writers);
  if (!h) return std::unexpected(h.error());
  if (maxBytes >= 0) {
    auto st = os::Status(*h, path);
    if (!st) return std::unexpected(st.error());
    if (st->size > maxBytes) {
      return std::unexpected(Error::Plain(ErrorKind::TooLarge, "SystemError",
                                          "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"));
    }
  }
  auto data = os::ReadAll(*h, path);
  if (data && atRead) {
    if (auto st = os::Status(*h, path)) *atRead = *st;
  }
  return data;
}
}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, FileStatus* atRead, std::int64_t maxBytes) {
  return readRegular(path, atRead, maxBytes, os::Writers::Allowed);
}

Result<std::string> ReadFinishedFile(const std::string& path, FileStatus* atRead) {
  return readRegular(path, atRead, -1, os::Writers::Refused);
}

struct DurableFile::State {
  std::string path, tmp;
  os::Handle h;
  PendingWrite pending;
  bool flushed = false;  // synced and closed: ready to be moved
  bool ended = false;    // committed, or its temporary file removed

  // Ends the file after a failure: its temporary file goes.
  Error fail(Error e) {
    h.reset();
    (void)Remove(tmp);
    ended = true;
    return e;
  }
};

DurableFile::DurableFile(std::unique_ptr<State> s) : s_(std::move(s)) {}
DurableFile::DurableFile(DurableFile&&) noexcept = default;
DurableFile& DurableFile::operator=(DurableFile&& o) noexcept {
  if (this != &o) {
    if (s_ && !s_->ended) (void)s_->fail({});  // the file it held is abandoned
    s_ = std::move(o.s_);
  }
  return *this;
}
DurableFile::~DurableFile() {
  if (s_ && !s_->ended) (void)s_->fail({});
}

const std::string& DurableFile::path() const { return s_->path; }

Result<DurableFile> DurableFile::Create(const std::string& path, unsigned mode) {
  auto s = std::make_unique<State>();
  if (!s->pending.admitted()) {
    return std::unexpected(Error::Plain(ErrorKind::Stopping, "Stopping", "create " + path + ": the agent is stopping"));
  }
  s->path = path;
  Result<os::Handle> h = std::unexpected(Error());
  for (int i = 0; i < 8; ++i) {
    s->tmp = TempSibling(path);
    h = os::CreateExclusive(s->tmp, mode, os::Hidden::Yes);
    if (h || !h.error().IsExists()) break;
  }
  if (!h) {
    // Named after the file being written: the temporary name means nothing
    // to whoever reads the record.
    const Error& e = h.error();
    std::string text = e.Message();
    if (auto at = text.find(s->tmp); at != std::string::npos) text.replace(at, s->tmp.size(), path);
    return std::unexpected(Error::Plain(e.What(), std::string(e.Kind()), std::move(text)));
  }
  s->h = std::move(*h);
  s->pending.setTemp(s->tmp);
  return DurableFile(std::move(s));
}

Error DurableFile::Append(std::string_view data) {
  if (s_->ended || s_->flushed) return Error::Plain("SystemError", "write " + s_->path + ": the file is closed");
  if (Error e = os::WriteAll(s_->h, data, s_->path)) return s_->fail(e);
  return {};
}

void DurableFile::Rename(const std::string& path) { s_->path = path; }

Error DurableFile::Commit(Existing existing, FolderSync sync) {
  State& s = *s_;
  if (s.ended) return Error::Plain("SystemError", "rename " + s.path + ": the file is closed");
  if (!s.flushed) {
    if (Error e = os::SyncFile(s.h, s.path)) return s.fail(e);
    if (Error e = os::Reveal(s.h, s.path)) return s.fail(e);
    if (Error e = s.h.close(s.path)) return s.fail(e);
    s.flushed = true;
  }
  if (Error e = os::Move(s.tmp, s.path, existing)) {
    if (e.IsExists()) return e;  // ready for another name
    return s.fail(e);
  }
  s.ended = true;
  // The new name reaches the disk before anything depends on it (a
  // request removed, a configuration read back after a power cut).
  if (sync == FolderSync::Now) return SyncFolder(DirName(s.path));
  return {};
}

Error WriteFile(const std::string& path, std::string_view data, unsigned mode, Existing existing, FolderSync sync) {
  auto file = DurableFile::Create(path, mode);
  if (!file) return file.error();
  if (Error e = file->Append(data)) return e;
  return file->Commit(existing, sync);
}

namespace {
// Whether the file at `path` is a regular file holding exactly `data`.
bool holds(const std::string& path, std::string_view data) {
  auto st = StatPathNoFollow(path);
  if (!st || !st->exists || !st->isRegular || st->size != static_cast<std::int64_t>(data.size())) return false;
  auto there = ReadRegularFile(path);
  return there && *there == data;
}
}  // namespace

Result<FreeName> WriteUnderFreeName(const std::string& path, std::string_view data, unsigned mode, FolderSync sync,
                                    SameContent same) {
  std::optional<DurableFile> file;
  for (int n = 1; n <= kMaxTakenNames; ++n) {
    const std::string name = n == 1 ? path : NumberedName(path, n);
    if (same == SameContent::Reuse && holds(name, data)) return FreeName{name, n};
    if (!file) {
      auto made = DurableFile::Create(path, mode);
      if (!made) return std::unexpected(made.error());
      if (Error e = made->Append(data)) return std::unexpected(e);
      file = std::move(*made);
    }
    file->Rename(name);
    Error e = file->Commit(Existing::Keep, sync);
    if (!e) return FreeName{name, n};
    if (!e.IsExists()) return std::unexpected(e);
  }
  return std::unexpected(
      Error::Plain(ErrorKind::Exists, "FileExists", "create " + path + ": the name and the next ones are taken"));
}

}  // namespace kelvora::platform
