#include "main/cmd.h"

#include <algorithm>
#include <cstdio>

#include "conf/config.h"
#include "crypto/container.h"
#include "log/stderr_log.h"
#include "main/build_id.h"
#include "main/check_command.h"
#include "main/flags.h"
#include "main/paths.h"
#include "main/settings.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/path.h"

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

using Args = std::vector<std::string>;

CmdResult runCmd(std::string_view, const Args& rest) {
  if (rest.empty()) return {};
  FlagSet set("kelvora-tools run");
  set.String("config", "", "config path");
  if (auto status = parse(set, rest)) return {*status, {}};
  return {std::nullopt, set.GetString("config")};
}

CmdResult checkCmd(std::string_view, const Args& rest) {
  FlagSet set("kelvora-tools check");
  set.String("config", "", "config path");
  set.Bool("json", false, "print the report as JSON");
  set.String("bundle", "", "also write a support bundle (zip) to this file");
  if (auto status = parse(set, rest)) return {*status, {}};
  // Started in a window of its own (the icon's 状態を表示, a double click),
  // the report is for the person there: the state in plain words (last,
  // where a console window shows it), and it waits to be read.
  const bool own = platform::ConsoleIsOwn();
  if (own) platform::ShowConsoleTitle("ケルボラ - 状態");
  const int status = RunCheckCommand(set.GetString("config"), set.GetBool("json"), own, set.GetString("bundle"));
  if (own) {
    platform::WriteStdout("\nEnter キーを押すと閉じます。\n");
    for (int c = std::getchar(); c != EOF && c != '\n';) c = std::getchar();
  }
  return {status, {}};
}

CmdResult settingsCmd(std::string_view, const Args& rest) {
  FlagSet set("kelvora-tools settings");
  set.String("config", "", "config path");
  if (auto status = parse(set, rest)) return {*status, {}};
  return {RunSettingsCommand(set.GetString("config")), {}};
}

CmdResult convertCmd(std::string_view word, const Args& rest) {
  FlagSet set("kelvora-tools enc or dec");
  set.String("in", "", "input filename");
  set.Bool("delete", false, "delete inputfile after this");
  if (rest.empty()) {
    platform::WriteStderr(set.Usage());
    return {1, {}};
  }
  conf::Config& cfg = conf::Get();
  StampConfig(cfg, "");  // these commands always use the default path
  if (Error e = conf::Load(conf::ServiceClients::Skip)) {
    log::Fatal(e.Message() + " (configuration file " + cfg.configPath + ")");
  }
  if (auto status = parse(set, rest)) return {*status, {}};
  const std::string& in = set.GetString("in");
  // A certificate file or container is a few KiB: only a regular file, and
  // not one past the bound (a device or FIFO never ends). Checked and read
  // through one handle.
  constexpr std::int64_t kMaxInput = 16 << 20;
  auto data = platform::ReadRegularFile(in, nullptr, kMaxInput);
  if (!data) {
    const Error& e = data.error();
    if (e.IsNotFound()) log::Fatal(in + ": no such file");
    if (e.IsTooLarge()) log::Fatal(in + ": larger than 16 MiB; not a certificate file");
    log::Fatal(in, e);
  }
  auto dir = word == "enc" ? crypto::Direction::Encrypt : crypto::Direction::Decrypt;
  auto del = set.GetBool("delete") ? crypto::DeleteInput::Yes : crypto::DeleteInput::No;
  // The container the configuration names, when it names one: the run that
  // follows opens it. The one it replaces stays beside it (".bak") until
  // the new one has served an exchange.
  std::string target;
  if (dir == crypto::Direction::Encrypt && cfg.Init && !cfg.ThreadGlobal.Request.P12File.empty()) {
    target = cfg.ThreadGlobal.Request.P12File;
    if (auto old = platform::ReadRegularFile(target, nullptr, kMaxInput)) {
      if (Error e = platform::WriteFile(target + ".bak", *old, 0600)) log::Fatal(target + ".bak", e);
    }
  }
  if (Error e = crypto::Convert(dir, in, std::move(*data), del, target)) log::Fatal(e.Message());
  platform::WriteStderr(
      "証明書コンテナを書きました: " + (target.empty() ? crypto::ConvertedPath(in, dir) : platform::CleanPath(target)) +
      " (written)\n");
  return {};
}

CmdResult versionCmd(std::string_view, const Args& rest) {
  FlagSet set("kelvora-tools version");
  set.Bool("detail", true, "detail information");
  bool detail = true;
  if (!rest.empty()) {
    if (auto status = parse(set, rest)) return {*status, {}};
    detail = set.GetBool("detail");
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

CmdResult helpCmd(std::string_view, const Args&);

// The command words: what each does (its line in `help`) and its function,
// given the word and the arguments after it.
struct Command {
  std::string_view word;
  std::string_view summary;
  CmdResult (*run)(std::string_view word, const Args& rest);
};
constexpr Command kCommands[] = {
    {"run", "run the agent (the default): the set-up page on a first run, then the workers", runCmd},
    {"check", "report the configuration, folders, certificate, services and log for support staff", checkCmd},
    {"settings", "change the OQS folders or the certificate in the browser (a running agent restarts with them)",
     settingsCmd},
    {"enc", "put a PKCS#12 certificate (.p12) into the certificate container (.dat)", convertCmd},
    {"dec", "take the certificate out of a container (.dat) as PKCS#12 (.p12)", convertCmd},
    {"version", "print the version", versionCmd},
    {"help", "print this list", helpCmd},
};

CmdResult helpCmd(std::string_view, const Args&) {
  std::string text = "usage: kelvora-tools [command] [options]   (-h after a command lists its options)\n";
  for (const Command& c : kCommands) {
    text += "  " + std::string(c.word) + std::string(9 - std::min<std::size_t>(c.word.size(), 8), ' ');
    text += std::string(c.summary) + "\n";
  }
  platform::WriteStdout(text);
  return {0, {}};
}

}  // namespace

CmdResult initCmd(const Args& args) {
  if (args.empty()) return {};
  std::string_view word = args[0];
  if (word == "-h" || word == "-help" || word == "--help") word = "help";
  const Args rest(args.begin() + 1, args.end());
  for (const Command& c : kCommands) {
    if (c.word == word) return c.run(word, rest);
  }
  return {};  // another word: the agent runs with the default configuration
}

}  // namespace kelvora::shell
