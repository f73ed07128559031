#include "main/check.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "conf/client_builder.h"
#include "conf/config.h"
#include "crypto/container.h"
#include "crypto/pkcs12.h"
#include "http/client.h"
#include "log/log.h"
#include "main/build_id.h"
#include "main/cert_expiry.h"
#include "main/startup.h"
#include "main/update.h"
#include "platform/console.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kelvora::shell {
namespace {

using Status = CheckItem::Status;

const char* statusWord(Status s) {
  switch (s) {
    case Status::Ok: return "OK";
    case Status::Warn: return "WARN";
    case Status::Fail: return "FAIL";
  }
  return "?";
}

std::string plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string mib(std::int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// The configured workers (none when the file names no "threads").
const std::vector<std::shared_ptr<conf::Thread>>& workers(const conf::Config& cfg) {
  static const std::vector<std::shared_ptr<conf::Thread>> none;
  return cfg.Threads ? *cfg.Threads : none;
}

class Checker {
 public:
  explicit Checker(const CheckOptions& o) : opts_(o) {
    now_ = o.now ? o.now
                 : std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  }

  CheckReport run() {
    if (!checkConfig()) return std::move(report_);
    const conf::Config& cfg = conf::Get();
    checkFolders(cfg);
    checkContainers(cfg);
    checkRoots();
    checkServices(cfg);
    checkLog(cfg);
    checkVersion(cfg);
    return std::move(report_);
  }

 private:
  void add(Status s, std::string item, std::string detail) {
    report_.items.push_back({s, std::move(item), std::move(detail)});
  }

  bool checkConfig() {
    conf::Config& cfg = conf::Get();
    cfg.version = buildid::kVersion;
    cfg.commitHash = buildid::kCommitHash;
    cfg.configPath = opts_.configPath;
    std::string path = opts_.configPath;
    if (path.empty()) {
      if (auto exec = conf::execPath()) path = conf::defaultConfigPath(*exec);
    }
    Error e = conf::Load(conf::ServiceClients::Skip, conf::Writes::None);
    if (e) {
      add(Status::Fail, "config", path + ": cannot be loaded: " + e.Message());
      return false;
    }
    if (!cfg.Init) {
      add(Status::Warn, "config", path + ": not set up yet; the next start opens the set-up page");
      return false;
    }
    std::string workers;
    std::int64_t n = 0;
    if (cfg.Threads) {
      for (const auto& t : *cfg.Threads) {
        if (t->Title.empty()) continue;
        workers += (n++ ? ", " : "") + t->Title + " (" + t->Request.Type + ")";
      }
    }
    if (n == 0) {
      add(Status::Warn, "config", path + ": loaded; no worker is configured");
    } else {
      add(Status::Ok, "config", path + ": loaded, " + plural(n, "worker", "workers") + ": " + workers);
    }
    return true;
  }

  void checkFolders(const conf::Config& cfg) {
    // Each folder once, with every use the workers make of it.
    std::map<std::string, std::vector<std::string>> uses;
    std::map<std::string, bool> isRequest;
    auto note = [&](const std::string& path, const std::string& use, bool request = false) {
      if (path.empty()) return;
      uses[path].push_back(use);
      if (request) isRequest[path] = true;
    };
    for (const auto& t : workers(cfg)) {
      if (t->Title.empty()) continue;
      if (t->Request.Type == "POST_FILE" || t->Request.Type == "CHECK_ONLY") {
        note(t->Request.File.Folder, "request folder of " + t->Title, true);
        note(t->Request.File.FolderBak, "request backup of " + t->Title);
      }
      if (!t->Response.Type.empty() || t->Request.Type == "CHECK_ONLY") {
        note(t->Response.Folder, "response folder of " + t->Title);
        note(t->Response.FolderBak, "response backup of " + t->Title);
      }
    }
    for (const auto& [path, list] : uses) {
      std::string what;
      for (const auto& u : list) what += (what.empty() ? "" : ", ") + u;
      const std::string item = "folder " + path;
      auto st = platform::StatPath(path);
      if (!st) {
        add(Status::Fail, item, what + ": cannot be examined: " + st.error().Message());
        continue;
      }
      if (!st->exists) {
        add(Status::Fail, item, what + ": does not exist (is the OQS terminal's shared folder connected?)");
        continue;
      }
      if (!st->isDir) {
        add(Status::Fail, item, what + ": is not a folder");
        continue;
      }
      if (Error e = platform::CheckReadWrite(path)) {
        add(Status::Fail, item, what + ": this user may not read and write it: " + e.Message());
        continue;
      }
      std::string detail = what + ": readable and writable";
      if (isRequest.contains(path)) {
        auto entries = platform::ListDir(path);
        if (entries) {
          std::int64_t files = 0;
          for (const auto& en : *entries) files += en.isRegular ? 1 : 0;
          detail += ", " + plural(files, "file", "files") + " waiting";
        }
      }
      add(Status::Ok, item, detail);
    }
  }

  // The container of each worker, opened as the workers open it; a usable
  // identity is kept for the handshakes.
  void checkContainers(const conf::Config& cfg) {
    for (const auto& t : workers(cfg)) {
      if (t->Title.empty() || t->Request.P12File.empty()) continue;
      const std::string& path = t->Request.P12File;
      if (identities_.contains(path)) continue;
      identities_[path] = nullptr;
      const std::string item = "certificate " + path;
      auto fail = [&](const std::string& why) { add(Status::Fail, item, why); };
      auto data = platform::ReadFile(path);
      if (!data) {
        fail("cannot be read: " + data.error().Message());
        continue;
      }
      if (Error e = crypto::Decrypt(*data); e || !crypto::IsPKCS12(*data)) {
        crypto::Wipe(*data);
        fail(log::Sprintf("does not open with clinic ID %d (made for another clinic, or damaged)", t->ClinicID));
        continue;
      }
      std::string password =
          t->Request.P12Password.empty() ? conf::DefaultPassword(t->ClinicID) : t->Request.P12Password;
      auto pem = crypto::DecodePKCS12(*data, password);
      crypto::Wipe(*data);
      crypto::Wipe(password);
      if (!pem) {
        fail("the certificate inside does not open with its password: " + pem.error().Message());
        continue;
      }
      auto id = crypto::ClientIdentity(*pem);
      crypto::Wipe(*pem);
      if (!id) {
        fail("the certificate inside cannot be used: " + id.error().Message());
        continue;
      }
      const crypto::CertificateFacts f = crypto::Describe(**id);
      const ExpiryState s = EvaluateExpiry(f.notAfter, now_);
      std::string detail = "subject " + f.subject + ", issuer " + f.issuer + ", ";
      if (!f.keyMatches) {
        fail(detail + "the private key does not belong to the certificate");
        continue;
      }
      const std::string date = crypto::UtcDate(f.notAfter);
      switch (s.level) {
        case Expiry::Expired:
          fail(detail + "expired on " + date + "; the service will refuse it");
          break;
        case Expiry::Soon:
        case Expiry::Urgent:
          identities_[path] = *id;
          add(Status::Warn, item,
              detail + "expires on " + date + " (in " + plural(s.daysLeft, "day", "days") + "); renew it soon");
          break;
        case Expiry::Fine:
          identities_[path] = *id;
          add(Status::Ok, item,
              detail + "valid until " + date + " (" + plural(s.daysLeft, "day", "days") + "), key matches");
          break;
      }
    }
  }

  void checkRoots() {
    if (Error e = http::CheckSystemRoots()) {
      add(Status::Fail, "trusted roots", e.Message());
    } else {
      add(Status::Ok, "trusted roots", "the system's trusted root certificates load");
    }
  }

  // One TLS handshake per worker with its own client; no request is sent.
  void checkServices(const conf::Config& cfg) {
    for (const auto& t : workers(cfg)) {
      if (t->Title.empty() || t->URL.empty()) continue;
      const std::string item = "service " + t->Title;
      std::shared_ptr<http::ServiceClient> client;
      if (!t->Request.P12File.empty()) {
        // The identity opened above: the container is not read again.
        auto id = identities_[t->Request.P12File];
        if (!id) {
          add(Status::Fail, item, t->URL + ": not tried: its certificate container does not open");
          continue;
        }
        client = http::ServiceClient::WithIdentity(std::move(id));
      } else {
        auto built = conf::BuildServiceClient(*t);  // no container: the default or a non-checking client
        if (!built) {
          add(Status::Fail, item, t->URL + ": " + built.error().Message());
          continue;
        }
        client = std::move(*built);
      }
      http::ServiceClient& c = client ? *client : http::ServiceClient::Default();
      Error e = c.Probe(t->URL, opts_.handshakeTimeoutSec);
      if (e) {
        add(Status::Fail, item, e.Message());
        continue;
      }
      std::string detail = t->URL + ": TLS handshake done";
      detail += c.HasClientCertificate() ? " with the client certificate" : " without a client certificate";
      if (!c.VerifiesServer()) detail += ", the server's certificate NOT checked (ignore_tlscert)";
      detail += "; no request sent";
      add(c.VerifiesServer() ? Status::Ok : Status::Warn, item, detail);
    }
  }

  void checkLog(const conf::Config& cfg) {
    const std::string path = LogFilePath(cfg);
    const std::int64_t maxMB = cfg.Log.MaxSize > 0 ? cfg.Log.MaxSize : 100;
    auto st = platform::StatPath(path);
    if (st && st->exists) {
      if (Error e = platform::CheckReadWrite(path)) {
        add(Status::Fail, "log " + path, "cannot be written: " + e.Message());
      } else {
        add(Status::Ok, "log " + path,
            "writable, " + mib(st->size) + " of " + std::to_string(maxMB) + " MiB before it is rotated");
      }
      return;
    }
    const std::string folder = platform::DirName(path);
    if (Error e = platform::CheckReadWrite(folder)) {
      add(Status::Fail, "log " + path, "its folder cannot be written: " + e.Message());
    } else {
      add(Status::Ok, "log " + path, "not written yet; its folder is writable");
    }
  }

  void checkVersion(const conf::Config& cfg) {
    const std::string current = cfg.Version();
    auto published = publishedVersion(cfg.DownloadURL, opts_.versionTimeoutSec);
    if (!published) {
      add(Status::Warn, "version", current + "; the download site cannot be reached: " + published.error().Message());
    } else if (isNewer(current, *published)) {
      add(Status::Warn, "version", current + "; the download site offers " + *published +
                                       " (the next start asks to update)");
    } else {
      add(Status::Ok, "version", current + ", the newest the download site offers");
    }
  }

  const CheckOptions& opts_;
  std::int64_t now_ = 0;
  CheckReport report_;
  std::map<std::string, std::shared_ptr<const crypto::Identity>> identities_;  // by container; null: unusable
};

}  // namespace

bool CheckReport::Failed() const {
  for (const auto& i : items) {
    if (i.status == Status::Fail) return true;
  }
  return false;
}

std::string CheckReport::Text() const {
  std::string out;
  for (const auto& i : items) {
    std::string word = statusWord(i.status);
    word.resize(4, ' ');
    out += word + " " + i.item + ": " + i.detail + "\n";
  }
  return out;
}

std::string CheckReport::Json() const {
  nlohmann::ordered_json j;
  j["ok"] = !Failed();
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : items) {
    j["items"].push_back({{"status", statusWord(i.status)}, {"item", i.item}, {"detail", i.detail}});
  }
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

CheckReport RunCheck(const CheckOptions& opts) { return Checker(opts).run(); }

int RunCheckCommand(const std::string& configPath, bool json) {
  CheckOptions o;
  o.configPath = configPath;
  CheckReport r = RunCheck(o);
  platform::WriteStdout(json ? r.Json() : r.Text());
  return r.Failed() ? 1 : 0;
}

}  // namespace kelvora::shell
