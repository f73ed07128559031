#include "main/startup.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "assets/assets.h"
#include "build_settings.h"
#include "conf/config.h"
#include "gui/msgbox.h"
#include "log/log.h"
#include "log/stderr_log.h"
#include "main/build_id.h"
#include "main/cert_expiry.h"
#include "main/cmd.h"
#include "main/folder_check.h"
#include "main/instance.h"
#include "main/paths.h"
#include "main/prune.h"
#include "main/update.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/process.h"
#include "thread/kept.h"
#include "thread/status.h"
#include "thread/stop.h"
#include "thread/supervisor.h"
#include "web/server.h"

namespace kelvora::shell {
namespace {

// Logging takes its settings from the loaded configuration.
void startLogging(const conf::Config& cfg) {
  log::Init({LogFilePath(cfg), cfg.Log.MaxSize, cfg.Log.MaxBackups, cfg.Log.LevelValue});
  // A program built with the fake development settings must never pass
  // for a clinic's: its containers and updates are not the deployment's.
  if (deploy::kDevelopmentBuild) {
    log::Warn("init", "build", "development", "note",
              "development build: its deployment settings are development values, not for use in a clinic");
  }
}

// A configuration that cannot be loaded ends the start; the message names
// the file (a parse error also gives its line and column).
[[noreturn]] void fatalConfig(const Error& e) {
  log::Fatal(e.Message() + " (configuration file " + conf::Get().configPath + ")");
}

// What the agent has been asked from outside. New settings and a stop both
// begin the workers' stop; a stop wins over new settings, and requests for
// new settings that come together are one change.
struct Requests {
  std::mutex mu;
  std::condition_variable stopped;
  bool newSettings = false;
  bool stopping = false;
};
Requests& requests() {
  static auto* r = new Requests;  // used until the process ends
  return *r;
}

// The backup folders already pruned: new settings start tasks only for new ones.
std::set<std::string>& prunedFolders() {
  static std::set<std::string> folders;
  return folders;
}

void startPruning(const BackupTable& table) {
  // The pruning tasks run until the process ends; nobody waits for them.
  for (const auto& [folder, count] : table) {
    if (!prunedFolders().insert(folder).second) continue;
    std::thread([s = systemPruneSchedule(folder, count)] { runPruneTask(s); }).detach();
  }
}

// The workers have ended for new settings: the configuration is read again
// and what the new workers need is made ready. The stop's spooled answers
// are written first; requests waiting in the folders stay for the workers.
std::optional<int> applyNewSettings(const std::string& spool) {
  conf::Config& cfg = conf::Get();
  if (Error e = conf::Load()) {
    // The page only saves what loads; a hand edit may not.
    log::Error("config", "file", cfg.loadedPath, "err", log::ErrMsg(e), "note",
               "the new settings could not be read; the agent goes on with the settings it had");
    // Said on the desktop too, without holding the workers up.
    std::thread(
        [text = "新しい設定を読み込めませんでした。今までの設定で動き続けます。設定ファイルを確認してください。\n" +
                e.Message()] { gui::ShowErrMsgBox(gui::kCaption, text); })
        .detach();
  } else {
    log::Info("config", "file", cfg.loadedPath, "note", "the new settings are in use");
  }
  if (auto status = ClaimRequestFoldersAgain(cfg)) return status;
  FolderCheckResult checked = checkFolders(cfg, {}, StaleRequests::Keep);
  if (checked.exitStatus) return checked.exitStatus;
  startPruning(checked.table);
  std::set<std::string> titles;
  if (cfg.Threads) {
    for (const auto& t : *cfg.Threads) titles.insert(t->Title);
  }
  thread::StatusKeepWorkers(titles);
  thread::ResumeKeptWrites();
  if (!spool.empty()) thread::WriteSpooledAnswers(spool);
  StartExpiryWatch(cfg);
  return std::nullopt;
}

// After the workers have ended: whether they start again with new settings
// (the gate opened again for them), or the agent ends.
enum class Next { NewSettings, End, Stopping };
Next afterWorkers() {
  Requests& r = requests();
  std::lock_guard lock(r.mu);
  if (r.stopping) return Next::Stopping;
  if (!r.newSettings) return Next::End;
  // A request from now on is a change of its own, after this one.
  r.newSettings = false;
  thread::ResumeWorkers();
  return Next::NewSettings;
}

}  // namespace

void RequestNewSettings() {
  Requests& r = requests();
  std::lock_guard lock(r.mu);
  if (r.stopping) return;  // the stop wins
  r.newSettings = true;
  log::Info("config", "note", "new settings requested; the workers finish what is under way and start again");
  thread::StatusSetActivity("新しい設定に切り替えています (taking in new settings)");
  thread::BeginStop();
}

bool BeginStopForExit(std::chrono::milliseconds limit) {
  {
    Requests& r = requests();
    std::lock_guard lock(r.mu);
    r.stopping = true;
    r.newSettings = false;
    thread::BeginStop();
  }
  return thread::WaitExchanges(limit);
}

void SpoolForStop() {
  const std::string folder = SpoolFolder();
  if (!folder.empty()) (void)thread::SpoolKeptAnswers(folder);
}

void StopStatus() { thread::StopStatusWrites(std::chrono::seconds(2)); }
void RemoveStatusIcon() { thread::RemoveStatusIcon(); }

int Main(const std::vector<std::string>& args) {
  CmdResult cmd = initCmd(args);
  if (cmd.exitStatus) return *cmd.exitStatus;

  conf::Config& cfg = conf::Get();
  StampConfig(cfg, cmd.configPath);
  if (Error e = conf::Load()) fatalConfig(e);

  const bool firstRun = !cfg.Init;
  // A second agent on this configuration or on a watched request folder
  // ends here, before it asks or sends anything.
  if (auto status = ClaimInstance(cfg, !firstRun)) return *status;
  if (firstRun) {
    // First run: the browser opens on the set-up form once the server has
    // had a moment to listen; the server returns after a valid submission.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      web::OpenBrowser(web::kSetUpURL);
    }).detach();
    web::Run(assets::Embedded());
    if (Error e = conf::Load()) fatalConfig(e);
    if (auto status = ClaimInstance(cfg, true)) return *status;
  }

  startLogging(cfg);
  for (const auto& key : cfg.unknownKeys) {
    log::Warn("config", "unknownKey", key, "file", cfg.loadedPath, "note", "no setting has this name; it is ignored");
  }
  // The agent's state, for `check`, support tools and monitoring: from
  // before the update's question, which it shows while it waits.
  thread::StatusSetAgent(platform::CurrentProcessId(), cfg.Version(), cfg.loadedPath);
  if (const std::string status = StatusFilePath(); !status.empty()) {
    auto exec = conf::execPath();
    thread::StartStatusFile(status,
                            {exec ? exec->path : "", LogFilePath(cfg, platform::Make::No), exec ? exec->folder : ""});
  }
  // Only what waits now is left over from before: a request that arrives
  // while the update question waits, or while the update downloads, is sent.
  const StartingRequests atStart = RequestsAtStart(cfg);
  // A first run makes no update check.
  if (!firstRun) checkNewVersion();

  const std::string spool = SpoolFolder();
  FolderCheckResult checked = checkFolders(
      cfg, spool.empty() ? std::set<std::string>() : thread::SpooledRequests(spool), StaleRequests::Clear, &atStart);
  if (checked.exitStatus) {
    thread::StopStatusFile();
    return *checked.exitStatus;
  }

  startPruning(checked.table);

  // Answers kept at the last stop (a full disk) are written before anything
  // is asked of the service again.
  if (!spool.empty()) thread::WriteSpooledAnswers(spool);

  StartExpiryWatch(cfg);
  // A container the settings page replaced keeps its predecessor beside it
  // (".bak") until the new one has served an exchange.
  thread::SetFirstSuccessHook([](const std::string& title) {
    auto t = conf::GetThread(title);
    if (!t || t->Request.P12File.empty()) return;
    const std::string bak = t->Request.P12File + ".bak";
    auto st = platform::StatPath(bak);
    if (!st || !st->exists) return;
    if (Error e = platform::Remove(bak)) {
      log::Warn("certificate", "bak", bak, "err", e);
      return;
    }
    log::Info("certificate", "removed", bak, "note", "the new certificate has served an exchange");
  });
  thread::Hooks hooks = thread::DefaultHooks();
  // What the workers still owe once the exchanges under way have ended is
  // spooled, and written again by the next workers' start.
  hooks.quiet = [] { SpoolForStop(); };
  for (;;) {
    (void)thread::Run(hooks);
    const Next next = afterWorkers();
    if (next == Next::Stopping) {
      // The stop's own task ends the process once it has kept what is owed.
      Requests& r = requests();
      std::unique_lock lock(r.mu);
      r.stopped.wait(lock, [] { return false; });
    }
    if (next == Next::End) break;
    if (auto status = applyNewSettings(spool)) {
      thread::StopStatusFile();
      return *status;
    }
    thread::StatusSetActivity("");
  }
  thread::StopStatusFile();
  return 0;
}

}  // namespace kelvora::shell
