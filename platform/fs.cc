// Whole-file reads and writes, written once over the primitives of each
// operating system (os_file.h).
#include "platform/fs.h"

#include "platform/os_file.h"
#include "platform/path.h"
#include "platform/pending_writes.h"

namespace kelvora::platform {

Result<std::string> ReadFile(const std::string& path) {
  auto h = os::OpenRead(path, /*regularOnly=*/false);
  if (!h) return std::unexpected(h.error());
  return os::ReadAll(*h, path);
}

Result<std::string> ReadRegularFile(const std::string& path, FileStatus* atRead) {
  // Checked and read through one handle: what is read is what was checked.
  auto h = os::OpenRead(path, /*regularOnly=*/true);
  if (!h) return std::unexpected(h.error());
  auto data = os::ReadAll(*h, path);
  if (data && atRead) {
    if (auto st = os::Status(*h, path)) *atRead = *st;
  }
  return data;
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
    h = os::CreateExclusive(tmp, mode);
    if (h || !IsExists(h.error())) break;
  }
  if (!h) return h.error();
  pending.setTemp(tmp);
  auto fail = [&](Error e) {
    h->reset();
    (void)os::Remove(tmp);
    return e;
  };
  if (Error e = os::WriteAll(*h, data, path)) return fail(e);
  if (Error e = os::SyncFile(*h, path)) return fail(e);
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

}  // namespace kelvora::platform
