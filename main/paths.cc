#include "main/paths.h"

#include "main/build_id.h"
#include "platform/path.h"

namespace kelvora::shell {

void StampConfig(conf::Config& cfg, const std::string& configPath) {
  cfg.version = buildid::kVersion;
  cfg.commitHash = buildid::kCommitHash;
  cfg.configPath = configPath;
}

std::string LogFilePath(const conf::Config& cfg, platform::Make make) {
  if (!cfg.Log.Filename.empty()) return cfg.Log.Filename;
  std::string stem = "kelvora-tools";
  auto exec = conf::execPath();
  if (exec) stem = conf::execStem(*exec);
  // Never in a shared temporary folder (another user could plant a link or
  // read the records): the user's own folder, else beside the program.
  if (auto own = platform::PrivateFolder(platform::PrivateUse::State, make)) {
    return platform::JoinPath(*own, stem + ".log");
  }
  if (exec) return platform::JoinPath(exec->folder, stem + ".log");
  return platform::JoinPath(platform::TempDir(), stem + ".log");
}

std::string SpoolFolder() {
  auto exec = conf::execPath();
  if (!exec) return {};
  return platform::JoinPath(exec->folder, conf::execStem(*exec) + "-spool");
}

std::string StatusFilePath() {
  auto exec = conf::execPath();
  if (!exec) return {};
  return platform::JoinPath(exec->folder, conf::execStem(*exec) + ".status.json");
}

}  // namespace kelvora::shell
