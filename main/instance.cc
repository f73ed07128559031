/*
 * Takes named locks so that a second agent on the same configuration or request folder is refused
 * with an error box. Both entry points go through claim(), and the folder keys they take are kept
 * in one process-wide set, from which ClaimRequestFoldersAgain finds the folders that new settings
 * dropped.
 */
#include "main/instance.h"

#include <set>

#include "gui/msgbox.h"
#include "log/stderr_log.h"
#include "platform/dir.h"
#include "platform/instance_lock.h"

namespace kelvora::shell {
namespace {

constexpr std::string_view kAlreadyRunning = "ツールは既に起動しています。";

// No value means the lock was taken and the start may go on; 1 means the user has been told and
// the caller passes the status on.
std::optional<int> claim(const std::string& key, const std::string& what) {
  auto s = platform::TakeInstanceLock(key);
  if (!s) {
    // Without the lock nothing says that no other agent runs: two agents
    // would send every request twice. The start stops (fail closed).
    std::string text =
        "ツールを起動できません: 二重起動を防ぐロックを取得できませんでした。(" + what + ")\n" + s.error().Message();
    log::WriteStderrLine("init lock=" + key + " err=" + s.error().Message());
    gui::ShowErrMsgBox(gui::kCaption, text);
    return 1;
  }
  if (!s->held) return std::nullopt;
  std::string text(kAlreadyRunning);
  text += "(" + what;
  if (s->otherUser) text += "、別のユーザーのツール";
  if (s->pid) text += "、プロセスID " + std::to_string(s->pid);
  text += ")";
  log::WriteStderrLine(text);
  gui::ShowErrMsgBox(gui::kCaption, text);
  return 1;
}

// The request folders' locks this agent holds.
std::set<std::string>& heldFolderKeys() {
  static std::set<std::string> keys;
  return keys;
}

}  // namespace

// The prefix keeps this key apart from a request folder's key for the same path.
std::string ConfigLockKey(const std::string& configPath) { return "config " + platform::CanonicalPath(configPath); }

std::string RequestFolderLockKey(const std::string& folder) {
  return "request folder " + platform::CanonicalPath(folder);
}

std::optional<int> ClaimInstance(const conf::Config& cfg, bool requestFolders) {
  if (auto status = claim(ConfigLockKey(cfg.loadedPath), "設定ファイル " + cfg.loadedPath)) return status;
  if (!requestFolders || !cfg.Threads) return std::nullopt;
  for (const auto& t : *cfg.Threads) {
    // Keep this test the same as in ClaimRequestFoldersAgain: a folder claimed here but skipped
    // there would lose its lock at the next new settings.
    if (t->Title.empty() || t->Request.Type != "POST_FILE" || t->Request.File.Folder.empty()) continue;
    const std::string& folder = t->Request.File.Folder;
    if (auto status = claim(RequestFolderLockKey(folder), "要求フォルダ " + folder)) return status;
    heldFolderKeys().insert(RequestFolderLockKey(folder));
  }
  return std::nullopt;
}

std::optional<int> ClaimRequestFoldersAgain(const conf::Config& cfg) {
  std::set<std::string> now;
  if (cfg.Threads) {
    for (const auto& t : *cfg.Threads) {
      if (t->Title.empty() || t->Request.Type != "POST_FILE" || t->Request.File.Folder.empty()) continue;
      const std::string& folder = t->Request.File.Folder;
      const std::string key = RequestFolderLockKey(folder);
      // A refusal returns before the release loop, so the old locks stay held; keys claimed
      // earlier in this loop stay in the set for a later call to release.
      if (auto status = claim(key, "要求フォルダ " + folder)) return status;
      now.insert(key);
      heldFolderKeys().insert(key);
    }
  }
  // With A and B held and new settings for B and C, C was claimed above and A is released here.
  // The configuration's key is never in this set.
  for (auto it = heldFolderKeys().begin(); it != heldFolderKeys().end();) {
    if (now.contains(*it)) {
      ++it;
      continue;
    }
    platform::ReleaseInstanceLock(*it);
    it = heldFolderKeys().erase(it);
  }
  return std::nullopt;
}

}  // namespace kelvora::shell
