// Whole-file reads and writes, written once over the primitives of each
// operating system (os_file.h).
#include "platform/fs.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/os_file.h"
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
    if (!tmp.empty()) (void)os::Remove(tmp);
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

Error WriteFile(const std::string& path, std::string_view data, unsigned mode, Existing existing, FolderSync sync) {
  PendingWrite pending;
  if (!pending.admitted()) {
    return Error::Plain(ErrorKind::Stopping, "Stopping", "create " + path + ": the agent is stopping");
  }
  std::string tmp;
  Result<os::Handle> h = std::unexpected(Error());
  for (int i = 0; i < 8; ++i) {
    tmp = TempSibling(path);
    h = os::CreateExclusive(tmp, mode, os::Hidden::Yes);
    if (h || !IsExists(h.error())) break;
  }
  if (!h) {
    // Named after the file being written: the temporary name means nothing
    // to whoever reads the record.
    const Error& e = h.error();
    std::string text = e.Message();
    if (auto at = text.find(tmp); at != std::string::npos) text.replace(at, tmp.size(), path);
    return Error::Plain(e.What(), std::string(e.Kind()), std::move(text));
  }
  pending.setTemp(tmp);
  auto fail = [&](Error e) {
    h->reset();
    (void)os::Remove(tmp);
    return e;
  };
  if (Error e = os::WriteAll(*h, data, path)) return fail(e);
  if (Error e = os::SyncFile(*h, path)) return fail(e);
  if (Error e = os::Reveal(*h, path)) return fail(e);
  if (Error e = h->close(path)) return fail(e);
  if (Error e = os::Move(tmp, path, existing)) {
    if (IsExists(e)) (void)os::Remove(tmp);
    return IsExists(e) ? e : fail(e);
  }
  // The new name reaches the disk before anything depends on it (a
  // request removed, a configuration read back after a power cut).
  if (sync == FolderSync::Now) return os::SyncFolder(DirName(path));
  return {};
}

Error SyncFolder(const std::string& folder) { return os::SyncFolder(folder); }

std::string SaveTarget(const std::string& path) { return os::FinalTarget(path); }

Error RemoveFile(const std::string& path) { return os::Remove(path); }

Error RenamePath(const std::string& from, const std::string& to) { return os::Move(from, to, Existing::Replace); }

bool IsExists(const Error& e) { return e.IsExists(); }

Error NameTakenError(const std::string& path) {
  return Error::Plain(ErrorKind::Exists, "FileExists", "create " + path + ": the name is taken");
}

}  // namespace kelvora::platform
