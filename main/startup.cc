#include "main/startup.h"

#include "conf/config.h"
#include "log/log.h"
#include "log/stderr_log.h"
#include "main/build_id.h"
#include "main/cmd.h"
#include "main/folder_check.h"
#include "main/prune.h"
#include "platform/path.h"
#include "platform/process.h"
#include "thread/supervisor.h"

#include <thread>

namespace kelvora::shell {
namespace {

// Logging takes its settings from the loaded configuration; an empty file
// name means a file named after the executable in the temporary folder.
void startLogging(const conf::Config& cfg) {
  log::Settings s{cfg.Log.Filename, cfg.Log.MaxSize, cfg.Log.MaxBackups, cfg.Log.LevelValue};
  if (s.filename.empty()) {
    std::string stem = "kelvora-tools";
    if (auto exec = conf::execPath()) stem = conf::execStem(*exec);
    s.filename = platform::JoinPath(platform::TempDir(), stem + ".log");
  }
  log::Init(s);
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  CmdResult cmd = initCmd(args);
  if (cmd.exitStatus) return *cmd.exitStatus;

  conf::Config& cfg = conf::Get();
  cfg.version = buildid::kVersion;
  cfg.commitHash = buildid::kCommitHash;
  cfg.configPath = cmd.configPath;
  if (Error e = conf::Load()) log::Fatal(e.Message());

  if (!cfg.Init) {
    // The first-run set-up server is not part of this build yet.
    log::Fatal("config:init false: this build has no first-run set-up; initialise the configuration by hand");
  }

  startLogging(cfg);

  FolderCheckResult checked = checkFolders(cfg);
  if (checked.exitStatus) return *checked.exitStatus;

  // The pruning tasks run until the process ends; nobody waits for them.
  for (const auto& [folder, count] : checked.table) {
    std::thread([s = systemPruneSchedule(folder, count)] { runPruneTask(s); }).detach();
  }

  (void)thread::Run();
  return 0;
}

}  // namespace kelvora::shell
