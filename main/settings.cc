#include "main/settings.h"

#include <chrono>
#include <thread>

#include "assets/assets.h"
#include "conf/config.h"
#include "crypto/container.h"
#include "crypto/pkcs12.h"
#include "log/log.h"
#include "log/stderr_log.h"
#include "main/cert_expiry.h"
#include "main/instance.h"
#include "main/startup.h"
#include "platform/console.h"
#include "platform/instance_lock.h"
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
  for (const CertInUse& cert : CertificatesInUse(cfg)) {
    const ExpiryState e = EvaluateExpiry(cert.facts.notAfter, nowSec());
    if (!c.certificate.empty()) c.certificate += " / ";
    c.certificate += cert.facts.subject + "、有効期限 " + crypto::UtcDate(cert.facts.notAfter) +
                     (e.daysLeft >= 0 ? "（残り " + std::to_string(e.daysLeft) + " 日）" : "（期限切れ）");
  }
  return c;
}

// The running agent of this configuration, asked to start again with the
// saved settings; none running: the next start reads them.
void restartAgent(const std::string& configPath) {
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

}  // namespace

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
  const std::string url = "http://localhost:" + std::to_string(opts.port) + "/html/settings.html?key=" + opts.key;
  opts.onListening = [url](int) {
    platform::WriteStdout("ブラウザで " + url + " を開いて設定を変更してください (open " + url +
                          " in a browser; it works for 15 minutes)\n");
    web::OpenBrowser(url);
  };
  opts.apply = [loadedPath](const web::SettingsChange& c) -> Error {
    if (Error e = conf::ChangeSettings(c.reqFolder, c.resFolder, c.p12)) return e;
    restartAgent(loadedPath);
    return {};
  };
  auto saved = web::ServeSettings(assets::Embedded(), std::move(opts));
  if (!saved) {
    log::WriteStderrLine("設定ページを開けませんでした: " + saved.error().Message());
    return 1;
  }
  if (!*saved) {
    log::WriteStderrLine(
        "設定ページの期限（15 分）が切れました。もう一度 kelvora-tools settings を実行してください。 (the page's key "
        "ended)");
    return 1;
  }
  return 0;
}

}  // namespace kelvora::shell
