#include "main/settings.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "assets/assets.h"
#include "conf/config.h"
#include "crypto/container.h"
#include "crypto/pkcs12.h"
#include "log/log.h"
#include "log/stderr_log.h"
#include "main/cert_expiry.h"
#include "main/instance.h"
#include "main/paths.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/path.h"
#include "platform/process.h"
#include "web/server.h"
#include "web/settings.h"

namespace kelvora::shell {
namespace {

std::int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

web::CurrentSettings currentSettings(const conf::Config& cfg) {
  web::CurrentSettings c;
  c.clinicID = cfg.ThreadGlobal.ClinicID;
  if (cfg.Threads) {
    for (const auto& t : *cfg.Threads) {
      if (c.reqFolder.empty() && !t->Request.File.Folder.empty()) c.reqFolder = t->Request.File.Folder;
      if (c.resFolder.empty() && !t->Response.Folder.empty()) c.resFolder = t->Response.Folder;
    }
  }
  // Without a worker that uses them, the folders the page changes.
  if (c.reqFolder.empty()) c.reqFolder = cfg.ThreadGlobal.Request.PartFolder;
  if (c.resFolder.empty()) c.resFolder = cfg.ThreadGlobal.Response.PartFolder;
  for (const CertInUse& cert : CertificatesInUse(cfg)) {
    const ExpiryState e = EvaluateExpiry(cert.facts.notAfter, nowSec());
    if (!c.certificate.empty()) c.certificate += " / ";
    c.certificate += cert.facts.subject + "、有効期限 " + crypto::UtcDate(cert.facts.notAfter) +
                     (e.daysLeft >= 0 ? "（残り " + std::to_string(e.daysLeft) + " 日）" : "（期限切れ）");
  }
  return c;
}

// The running agent of this configuration, asked to take the saved
// settings in; none running: the next start reads them.
void askAgentToTakeSettings(const std::string& configPath) {
  auto holder = platform::InstanceLockHolder(ConfigLockKey(configPath));
  if (!holder || !holder->held || holder->pid <= 0) {
    log::WriteStderrLine(
        "ツールは起動していません。次の起動から新しい設定を使います。 (no agent runs: the next start uses the new "
        "settings)");
    return;
  }
  if (Error e = platform::RequestRestart(holder->pid)) {
    log::WriteStderrLine("起動中のツールに再起動を頼めませんでした。ツールを終了して起動し直してください。 (" +
                         e.Message() + ")");
    return;
  }
  log::WriteStderrLine(
      "起動中のツールが新しい設定で起動し直します。 (the running agent restarts with the new settings)");
}

// A window of its own (opened from the icon's menu) closes with the
// program: what went wrong stays until the user has read it.
void waitForEnter() {
  if (!platform::ConsoleIsOwn()) return;
  platform::WriteStderr("Enter キーを押すと閉じます (press Enter to close)\n");
  char line[64];
  (void)std::fgets(line, sizeof line, stdin);
}

// The page that opens the settings address, in this user's own folder,
// readable by this user only; empty when it cannot be written (the
// address printed on the console is the way then).
std::string writeLauncher(const std::string& url) {
  auto folder = platform::PrivateFolder(platform::PrivateUse::State);
  if (!folder) return {};
  const std::string path = platform::JoinPath(*folder, "settings-" + platform::RandomName() + ".html");
  const std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" "
      "content=\"no-referrer\"><meta http-equiv=\"refresh\" content=\"0;url=" +
      url + "\"><title>kelvora-tools</title></head><body><script>location.replace(\"" + url +
      "\");</script></body></html>\n";
  if (platform::WriteFile(path, html, 0600, platform::Existing::Keep)) return {};
  return path;
}

}  // namespace

std::string FileURL(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string out = p.starts_with('/') ? "file://" : "file:///";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : p) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("/:._-~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int RunSettingsCommand(const std::string& configPath) {
  conf::Config& cfg = conf::Get();
  StampConfig(cfg, configPath);
  if (Error e = conf::Load(conf::ServiceClients::Build, conf::Writes::None)) {
    log::WriteStderrLine("設定ファイルを読み込めません: " + e.Message());
    return 1;
  }
  if (!cfg.Init) {
    log::WriteStderrLine(
        "まだ初期設定がされていません。ツールを起動して初期設定をしてください。 (not set up yet: run the agent)");
    return 1;
  }
  const std::string loadedPath = cfg.loadedPath;
  web::SettingsOptions opts;
  opts.key = crypto::RandomKey();
  if (opts.key.empty()) {
    log::WriteStderrLine("鍵を作れませんでした (no random key could be made)");
    return 1;
  }
  opts.current = currentSettings(cfg);
  // The key is in the address's fragment: no request, record or Referer
  // carries it. The browser is opened on a small page in this user's own
  // folder that goes on to the address, so that no command line another
  // user can read holds the key.
  const std::string url = "http://localhost:" + std::to_string(opts.port) + "/html/settings.html#key=" + opts.key;
  const std::string launcher = writeLauncher(url);
  opts.onListening = [url, launcher](int) {
    platform::WriteStdout("ブラウザで " + url + " を開いて設定を変更してください (open " + url +
                          " in a browser; it works for 15 minutes)\n");
    if (!launcher.empty()) web::OpenBrowser(FileURL(launcher));
  };
  // A request folder another agent watches is refused: both would send
  // every request.
  opts.check = [loadedPath, renewable = conf::RenewableContainers(cfg)](const web::SettingsChange& c,
                                                                        Error* why) -> std::string {
    // A container with a password of its own (dat_password) is not the
    // page's to replace: said as such, not as a folder that cannot be written.
    if (!c.p12.empty() && renewable.empty()) {
      if (why) {
        *why = Error::Plain("SettingsError",
                            "every certificate container of the clinic has a password of its own (dat_password)");
      }
      return "own_password";
    }
    if (c.reqFolder.empty()) return {};
    auto agent = platform::InstanceLockHolder(ConfigLockKey(loadedPath));
    auto folder = platform::InstanceLockHolder(RequestFolderLockKey(c.reqFolder));
    if (!folder || !folder->held) return {};
    if (agent && agent->held && agent->pid == folder->pid && folder->pid != 0) return {};
    if (why) {
      *why = Error::Plain("SettingsError", c.reqFolder + ": another agent watches this request folder (process " +
                                               std::to_string(folder->pid) + ")");
    }
    return "held";
  };
  // A load that fails leaves the record as it was: the page shows that.
  opts.refresh = [&cfg]() {
    (void)conf::Load(conf::ServiceClients::Build, conf::Writes::None);
    return currentSettings(cfg);
  };
  opts.apply = [loadedPath](const web::SettingsChange& c) -> Error {
    if (Error e = conf::ChangeSettings(c.reqFolder, c.resFolder, c.p12)) return e;
    askAgentToTakeSettings(loadedPath);
    return {};
  };
  auto saved = web::ServeSettings(assets::Embedded(), std::move(opts));
  if (!launcher.empty()) (void)platform::Remove(launcher);
  if (!saved) {
    log::WriteStderrLine(
        "設定ページを開けませんでした。ポート 12380 を別のプログラムが使っていないか確認してください。 (the settings "
        "page could not be served: " +
        saved.error().Message() + ")");
    waitForEnter();
    return 1;
  }
  if (!*saved) {
    log::WriteStderrLine(
        "設定ページの期限（15 分）が切れました。もう一度 kelvora-tools settings を実行してください。 (the page's key "
        "ended after 15 minutes: run kelvora-tools settings again)");
    waitForEnter();
    return 1;
  }
  return 0;
}

}  // namespace kelvora::shell
