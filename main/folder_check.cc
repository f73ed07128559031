#include "main/folder_check.h"

#include <algorithm>
#include <set>

#include "conf/fields.h"
#include "gui/msgbox.h"
#include "log/log.h"
#include "platform/dir.h"
#include "platform/files.h"
#include "platform/path.h"
#include "thread/watch.h"

namespace kelvora::shell {
namespace {

bool accessible(const std::string& folder) {
  auto st = platform::StatPath(folder);
  return st && st->exists && st->isDir;
}

// Logs and shows the folder message; the caller ends the process.
void reportInaccessible(const conf::Thread& t, const std::string& folder) {
  std::string msg = folderMessage(folder);
  log::Error(t.Title, "msg", msg);
  gui::ShowErrMsgBox(gui::kCaption, msg);
}

// Copies a stale request file into the backup folder; true once the copy is
// complete on disk.
bool backupCopy(const conf::Thread& t, const std::string& stale) {
  auto data = platform::ReadRegularFile(stale);
  if (!data) {
    log::Error(t.Title, "src", stale, "err", data.error());
    return false;
  }
  // Mode 0666 as the umask allows; never over a file or through a link
  // already at the name. A copy with the same bytes already there (a request
  // sent and copied that could not be removed) is not made again.
  auto dst = thread::writeBackupCopy(t.Request.File.FolderBak, platform::BaseName(stale), *data, 0666,
                                     thread::SameCopy::Reuse);
  if (!dst) {
    log::Error(t.Title, "src", stale, "dst", platform::JoinPath(t.Request.File.FolderBak, platform::BaseName(stale)),
               "err", dst.error());
    return false;
  }
  return true;
}

void clearStaleFiles(const conf::Thread& t, const std::set<std::string>& answered, const StartingRequests* atStart) {
  const std::string& folder = t.Request.File.Folder;
  auto entries = platform::ListDir(folder);
  if (!entries) {
    log::Error(t.Title, "err", entries.error());
    return;
  }
  for (const platform::DirEntry& e : *entries) {
    if (e.infoErr) {
      log::Error(t.Title, "err", e.infoErr);
      continue;
    }
    if (e.isDir) continue;
    std::string stale = platform::JoinPath(folder, e.name);
    if (!e.isRegular) {
      // A link, FIFO, socket or device is nobody's request: left alone.
      log::Warn(t.Title, "src", stale, "err", "not a regular file; left alone");
      continue;
    }
    if (atStart) {
      // Arrived (or changed) while the start asked about an update: a
      // request, which the watch sends.
      auto it = atStart->find(stale);
      auto now = platform::StatPathNoFollow(stale);
      if (it == atStart->end() || !now || !now->exists ||
          it->second != std::pair<std::int64_t, std::int64_t>{now->size, now->modTimeNs}) {
        continue;
      }
    }
    if (!t.Request.File.FolderBak.empty() && !backupCopy(t, stale)) {
      log::Error(t.Title, "src", stale, "err", "the request file stays: it has no complete backup copy");
      thread::markHandled(t.Title, stale);  // stale: kept, but not uploaded
      continue;
    }
    if (Error err = platform::RemoveEvenReadOnly(stale)) {
      log::Error(t.Title, "src", stale, "err", err);
      thread::markHandled(t.Title, stale);
      continue;
    }
    if (answered.contains(stale)) {
      log::Info(t.Title, "src", stale, "note",
                t.Request.File.FolderBak.empty()
                    ? "sent; its answer was kept at the last stop and is written at this start; removed at the start"
                    : "sent; its answer was kept at the last stop and is written at this start; moved to the backup "
                      "folder at the start");
      continue;
    }
    // A request that was never sent leaves the folder: say so, once.
    log::Warn(t.Title, "src", stale, "note",
              t.Request.File.FolderBak.empty() ? "not sent; removed at the start"
                                               : "not sent; moved to the backup folder at the start");
  }
}

// Backup folders are the agent's own (the terminal's shared folders are
// not): one that does not exist is made, with its parents. One that cannot be
// made is left to the copies into it, which fail and keep their requests.
// Each is tried once per worker (`tried`): one record for one failure.
void makeBackupFolder(const conf::Thread& t, const std::string& folder, const std::set<std::string>& terminalFolders,
                      std::set<std::string>& tried) {
  if (folder.empty() || terminalFolders.contains(folder) || !tried.insert(folder).second) return;
  if (auto st = platform::StatPath(folder); st && st->exists) return;
  if (Error err = platform::MakeDirs(folder)) {
    log::Error(t.Title, "folder_bak", folder, "err", err);
    return;
  }
  log::Info(t.Title, "folder_bak", folder, "note", "made: the backup folder did not exist");
}

void addBackup(BackupTable& table, const std::string& folder, std::int64_t count) {
  if (folder.empty()) return;
  bool known = std::any_of(table.begin(), table.end(), [&](const auto& e) { return e.first == folder; });
  if (!known) table.emplace_back(folder, count);
}

}  // namespace

std::string folderMessage(const std::string& path) {
  return "OQSネットワークフォルダにアクセスできません。\n（" + path + "）\nOQS端末を確認してください。";
}

StartingRequests RequestsAtStart(const conf::Config& cfg) {
  StartingRequests out;
  if (!cfg.Threads) return out;
  for (const auto& t : *cfg.Threads) {
    const std::string& folder = t->Request.File.Folder;
    if (folder.empty()) continue;
    auto entries = platform::ListDir(folder);
    if (!entries) continue;  // the check that follows says why
    for (const platform::DirEntry& e : *entries) {
      if (e.infoErr || !e.isRegular) continue;
      const std::string path = platform::JoinPath(folder, e.name);
      if (auto st = platform::StatPathNoFollow(path); st && st->exists) out[path] = {st->size, st->modTimeNs};
    }
  }
  return out;
}

FolderCheckResult checkFolders(const conf::Config& cfg, const std::set<std::string>& answered, StaleRequests stale,
                               const StartingRequests* atStart) {
  FolderCheckResult result;
  if (!cfg.Threads) return result;
  std::set<std::string> terminalFolders;
  for (const auto& tp : *cfg.Threads) {
    terminalFolders.insert(tp->Request.File.Folder);
    terminalFolders.insert(tp->Response.Folder);
  }
  for (const auto& tp : *cfg.Threads) {
    const conf::Thread& t = *tp;
    std::set<std::string> tried;
    log::Debug("config", "thread", t);
    if (!t.Request.File.Folder.empty()) {
      if (!accessible(t.Request.File.Folder)) {
        reportInaccessible(t, t.Request.File.Folder);
        result.exitStatus = 1;
        return result;
      }
      makeBackupFolder(t, t.Request.File.FolderBak, terminalFolders, tried);
      if (stale == StaleRequests::Clear) clearStaleFiles(t, answered, atStart);
    }
    if (!t.Response.Folder.empty() && !accessible(t.Response.Folder)) {
      reportInaccessible(t, t.Response.Folder);
      result.exitStatus = 1;
      return result;
    }
    makeBackupFolder(t, t.Request.File.FolderBak, terminalFolders, tried);
    makeBackupFolder(t, t.Response.FolderBak, terminalFolders, tried);
    addBackup(result.table, t.Request.File.FolderBak, t.Request.File.MaxFileCount);
    addBackup(result.table, t.Response.FolderBak, t.Response.MaxFileCount);
    log::fileLogger().Info(t.Title, "req_folder", t.Request.File.Folder, "res_folder", t.Response.Folder);
    log::fileLogger().Debug(t.Title, "req_folder_bak", t.Request.File.FolderBak, "res_folder_bak",
                            t.Response.FolderBak);
  }
  return result;
}

}  // namespace kelvora::shell
