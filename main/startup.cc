#include "main/startup.h"

#include "assets/assets.h"
#include "conf/config.h"
#include "log/log.h"
#include "log/stderr_log.h"
#include "main/build_id.h"
#include "main/cert_expiry.h"
#include "main/cmd.h"
#include "main/folder_check.h"
#include "main/prune.h"
#include "main/update.h"
#include "platform/path.h"
#include "platform/process.h"
#include "thread/supervisor.h"
#include "web/server.h"

#include <chrono>
#include <thread>

namespace kelvora::shell {
namespace {

// Logging takes its settings from the loaded configuration.
void startLogging(const conf::Config& cfg) {
  log::Init({LogFilePath(cfg), cfg.Log.MaxSize, cfg.Log.MaxBackups, cfg.Log.LevelValue});
}

}  // namespace

std::string LogFilePath(const conf::Config& cfg) {
  if (!cfg.Log.Filename.empty()) return cfg.Log.Filename;
  std::string stem = "kelvora-tools";
  if (auto exec = conf::execPath()) stem = conf::execStem(*exec);
  return platform::JoinPath(platform::TempDir(), stem + ".log");
}

int Main(const std::vector<std::string>& args) {
  CmdResult cmd = initCmd(args);
  if (cmd.exitStatus) return *cmd.exitStatus;

  conf::Config& cfg = conf::Get();
  cfg.version = buildid::kVersion;
  cfg.commitHash = buildid::kCommitHash;
  cfg.configPath = cmd.configPath;
  if (Error e = conf::Load()) log::Fatal(e.Message());

  const bool firstRun = !cfg.Init;
  if (firstRun) {
    // First run: the browser opens on the set-up form once the server has
    // had a moment to listen; the server returns after a valid submission.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      web::OpenBrowser("http://localhost:" + std::to_string(web::kPort) + "/html/init.html");
    }).detach();
    web::Run(assets::Embedded());
    if (Error e = conf::Load()) log::Fatal(e.Message());
  }

  startLogging(cfg);
  // A first run makes no update check.
  if (!firstRun) checkNewVersion();

  FolderCheckResult checked = checkFolders(cfg);
  if (checked.exitStatus) return *checked.exitStatus;

  // The pruning tasks run until the process ends; nobody waits for them.
  for (const auto& [folder, count] : checked.table) {
    std::thread([s = systemPruneSchedule(folder, count)] { runPruneTask(s); }).detach();
  }

  StartExpiryWatch(cfg);
  (void)thread::Run();
  return 0;
}

}  // namespace kelvora::shell
