#include "main/startup.h"

#include "conf/config.h"
#include "log/stderr_log.h"
#include "main/build_id.h"
#include "main/cmd.h"

namespace kelvora::shell {

int Main(const std::vector<std::string>& args) {
  CmdResult cmd = initCmd(args);
  if (cmd.exitStatus) return *cmd.exitStatus;

  conf::Config& cfg = conf::Get();
  cfg.version = buildid::kVersion;
  cfg.commitHash = buildid::kCommitHash;
  cfg.configPath = cmd.configPath;
  if (log::Error e = conf::Load()) log::Fatal(e.Message());

  if (!cfg.Init) {
    // The first-run set-up server is not part of this build yet.
    log::Fatal("config:init false: this build has no first-run set-up; initialise the configuration by hand");
  }

  // Stages still to come: logging, update check, folder checks, pruning and
  // the worker supervisor. With no worker running the agent ends here.
  return 0;
}

}  // namespace kelvora::shell
