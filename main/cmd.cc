#include "main/cmd.h"

#include <cstdio>

#include "conf/config.h"
#include "crypto/container.h"
#include "log/stderr_log.h"
#include "main/build_id.h"
#include "main/check.h"
#include "main/flags.h"
#include "main/settings.h"
#include "main/startup.h"
#include "platform/console.h"
#include "platform/files.h"

namespace kelvora::shell {
namespace {

// Parses with the set; on -h/-help or an option error the diagnostics go to
// standard error and the status comes back.
std::optional<int> parse(FlagSet& set, const std::vector<std::string>& args) {
  std::string diag;
  FlagSet::Outcome o = set.Parse(args, diag);
  if (!diag.empty()) platform::WriteStderr(diag);
  if (o == FlagSet::Outcome::Help) return 0;
  if (o == FlagSet::Outcome::Error) return 2;
  return std::nullopt;
}

constexpr std::string_view kHelp =
    "usage: kelvora-tools [command] [options]   (-h after a command lists its options)\n"
    "  run      run the agent (the default): the set-up page on a first run, then the workers\n"
    "  check    report the configuration, folders, certificate, services and log for support staff\n"
    "  settings change the OQS folders or the certificate in the browser (a running agent restarts with them)\n"
    "  enc      put a PKCS#12 certificate (.p12) into the certificate container (.dat)\n"
    "  dec      take the certificate out of a container (.dat) as PKCS#12 (.p12)\n"
    "  version  print the version\n"
    "  help     print this list\n";

}  // namespace

CmdResult initCmd(const std::vector<std::string>& args) {
  FlagSet settingsSet("kelvora-tools settings");
  settingsSet.String("config", "", "config path");
  FlagSet versionSet("kelvora-tools version");
  versionSet.Bool("detail", true, "detail information");
  FlagSet runSet("kelvora-tools run");
  runSet.String("config", "", "config path");
  FlagSet checkSet("kelvora-tools check");
  checkSet.String("config", "", "config path");
  checkSet.Bool("json", false, "print the report as JSON");
  checkSet.String("bundle", "", "also write a support bundle (zip) to this file");
  FlagSet convSet("kelvora-tools enc or dec");
  convSet.String("in", "", "input filename");
  convSet.Bool("delete", false, "delete inputfile after this");

  const std::string word = args.empty() ? "run" : args[0];
  const std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());

  if (word == "help" || word == "-h" || word == "-help" || word == "--help") {
    platform::WriteStdout(kHelp);
    return {0, {}};
  }
  if (word == "enc" || word == "dec") {
    if (rest.empty()) {
      platform::WriteStderr(convSet.Usage());
      return {1, {}};
    }
    conf::Config& cfg = conf::Get();
    StampConfig(cfg, "");  // these commands always use the default path
    if (Error e = conf::Load(conf::ServiceClients::Skip)) {
      log::Fatal(e.Message() + " (configuration file " + cfg.configPath + ")");
    }
    if (auto status = parse(convSet, rest)) return {*status, {}};
    const std::string& in = convSet.GetString("in");
    // A certificate file or container is a few KiB: only a regular file,
    // and not one past the bound (a device or FIFO never ends).
    // Checked and read through one handle.
    constexpr std::int64_t kMaxInput = 16 << 20;
    auto data = platform::ReadRegularFile(in, nullptr, kMaxInput);
    if (!data) {
      const Error& e = data.error();
      if (e.IsNotFound()) log::Fatal(in + ": no such file");
      if (e.IsTooLarge()) {
        log::Fatal(in + ": larger than 16 MiB; not a certificate file");
      }
      log::Fatal(in, e);
    }
    auto dir = word == "enc" ? crypto::Direction::Encrypt : crypto::Direction::Decrypt;
    auto del = convSet.GetBool("delete") ? crypto::DeleteInput::Yes : crypto::DeleteInput::No;
    if (Error e = crypto::Convert(dir, in, std::move(*data), del)) log::Fatal(e.Message());
    return {};
  }
  if (word == "check") {
    if (auto status = parse(checkSet, rest)) return {*status, {}};
    // Started in a window of its own (the icon's 状態を表示, a double
    // click), the report is for the person there: the state in plain words
    // first, and it waits to be read.
    const bool own = platform::ConsoleIsOwn();
    if (own) platform::ShowConsoleTitle("ケルボラ - 状態");
    const int status =
        RunCheckCommand(checkSet.GetString("config"), checkSet.GetBool("json"), own, checkSet.GetString("bundle"));
    if (own) {
      platform::WriteStdout("\nEnter キーを押すと閉じます。\n");
      for (int c = std::getchar(); c != EOF && c != '\n';) c = std::getchar();
    }
    return {status, {}};
  }
  if (word == "run") {
    if (!rest.empty()) {
      if (auto status = parse(runSet, rest)) return {*status, {}};
      return {std::nullopt, runSet.GetString("config")};
    }
    return {};
  }
  if (word == "settings") {
    if (auto status = parse(settingsSet, rest)) return {*status, {}};
    return {RunSettingsCommand(settingsSet.GetString("config")), {}};
  }
  if (word == "version") {
    bool detail = true;
    if (!rest.empty()) {
      if (auto status = parse(versionSet, rest)) return {*status, {}};
      detail = versionSet.GetBool("detail");
    }
    if (detail) {
      // "versin" is the output's own spelling: scripts read these lines as they are.
      platform::WriteStdout(base::Sprintf("Version\t\t: %s\nCommit hash\t: %s\n%s versin\t: %s\n", buildid::kVersion,
                                          buildid::kCommitHash, buildid::kToolchainName, buildid::kToolchainVersion));
    } else {
      platform::WriteStdout(std::string(buildid::kVersion) + "\n");
    }
    return {0, {}};
  }
  return {};
}

}  // namespace kelvora::shell
