/*
 * Runs a series of self-checks over one loaded configuration and gathers the results as OK, WARN
 * or FAIL items, which can then be rendered as plain text, as a screen for the clinic's staff, or
 * as JSON. RunCheck builds a Checker and calls run(); a configuration that does not load or is not
 * set up ends the run after its own item. The order of the checks matters, because the container
 * check leaves the opened identities in a map that the handshake check reads. Plain-language
 * summary lines come from the agent's lock and status file and are shown by PersonText() alone.
 * RecordTime, PlainReason and PlainTodo turn log timestamps and failure kinds into values and
 * wording for the report.
 */
#include "main/check.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "conf/client_builder.h"
#include "conf/config.h"
#include "crypto/container.h"
#include "crypto/pkcs12.h"
#include "http/client.h"
#include "log/log.h"
#include "main/cert_expiry.h"
#include "main/instance.h"
#include "main/paths.h"
#include "main/update.h"
#include "platform/console.h"
#include "platform/dir.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/path.h"
#include "platform/trusted_roots.h"
#include "thread/status.h"
#include "thread/status_json.h"

namespace kelvora::shell {
namespace {

using Status = CheckItem::Status;

// These words go both into the text report and into the "status" value of the JSON, so changing
// one changes what a program reading the JSON sees.
const char* statusWord(Status s) {
  switch (s) {
    case Status::Ok:
      return "OK";
    case Status::Warn:
      return "WARN";
    case Status::Fail:
      return "FAIL";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // point out a new status that lacks a word.
  return "?";
}

// Only exactly 1 takes the singular: 1 gives "1 day", 0 gives "0 days".
std::string plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Binary megabytes with one decimal: 1572864 bytes give "1.5 MiB".
std::string mib(std::int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// A request file older than this is not being sent.
constexpr std::int64_t kStaleRequestSec = 10 * 60;

// Rounds down to one unit. Hours run up to two days, so 47 hours stay "47 hours", while 172800
// seconds become "2 days"; 5400 seconds are "1 hour".
std::string age(std::int64_t secs) {
  if (secs < 3600) return plural(secs / 60, "minute", "minutes");
  if (secs < 2 * 86400) return plural(secs / 3600, "hour", "hours");
  return plural(secs / 86400, "day", "days");
}

// The configured workers (none when the file names no "threads").
// The folder itself when it exists, else its nearest existing ancestor: the
// one that a missing folder is made in.
std::string nearestExisting(const std::string& path) {
  std::string folder = path;
  // The walk ends at the first folder that exists, at a root (its own parent), or at a path that
  // cannot be examined; that path is returned as it is, so the caller's access check reports the
  // trouble. The bound of 64 steps ends the loop even if the parents never settle.
  for (int i = 0; i < 64; ++i) {
    auto here = platform::StatPath(folder);
    if (!here || here->exists || platform::DirName(folder) == folder) break;
    folder = platform::DirName(folder);
  }
  return folder;
}

// Gives the loops below a list in either case, so none of them has to test whether Threads is set.
const std::vector<std::shared_ptr<conf::Thread>>& workers(const conf::Config& cfg) {
  // Static because a reference to it is returned: a local list would be gone by the time the
  // caller loops over it.
  static const std::vector<std::shared_ptr<conf::Thread>> none;
  return cfg.Threads ? *cfg.Threads : none;
}

// A worker as the staff know it: what it does, with its title when
// another worker does the same.
std::string workerName(const std::string& type, const std::string& title) {
  // The title is appended in every case, so two workers of the same kind can be told apart in the
  // summary.
  return thread::WorkerKindName(type) + "（" + title + "）";
}

// "2026-12-17T21:03:00+09:00" as "2026-12-17 21:03".
std::string shortTime(const std::string& rfc3339) {
  // A text too short to hold date, hour and minute, the empty one included, comes back unchanged,
  // which also keeps substr(11, 5) within range. The offset is dropped, not applied: the time
  // shown is the one written in the text.
  if (rfc3339.size() < 16) return rfc3339;
  return rfc3339.substr(0, 10) + " " + rfc3339.substr(11, 5);
}

// The status file is a few KiB; one past this is not the agent's.
constexpr std::int64_t kMaxStatusBytes = 16 << 20;

// Holds the state of a single run: the moment it measures from, the report being built and the
// identities opened so far. Each check adds its own items and goes on after a problem, so one bad
// folder or worker does not hide the others.
class Checker {
 public:
  // Keeps a reference to the options, not a copy, so they must outlive the Checker.
  explicit Checker(const CheckOptions& o) : opts_(o) {
    // A `now` of 0 means the system clock; another value fixes the moment, in seconds since 1970.
    // It is taken once, so certificate, request file and log record ages in one report are all
    // measured from the same instant.
    now_ = o.now ? o.now
                 : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count();
  }

  // Good for one call per Checker, since the report is moved out at the end. checkContainers has
  // to come before checkServices, which takes the identities from it; the other checks appear in
  // the report in the order they are called here.
  CheckReport run() {
    if (!checkConfig()) return std::move(report_);
    const conf::Config& cfg = conf::Get();
    checkAgent(cfg);
    checkFolders(cfg);
    checkContainers(cfg);
    checkRoots();
    checkServices(cfg);
    checkLog(cfg);
    checkRecords(cfg);
    checkVersion(cfg);
    return std::move(report_);
  }

 private:
  // `todo`: what to do next, for a WARN or FAIL (ignored for OK): Japanese
  // for the clinic's staff, then English for support.
  void add(Status s, std::string item, std::string detail, std::string todo = {}) {
    // The advice is dropped for Ok here, so a caller whose status is decided at run time can pass
    // its advice unconditionally, as the request folder, service and record checks do.
    report_.items.push_back({s, std::move(item), std::move(detail), s == Status::Ok ? std::string() : std::move(todo)});
  }

  // Returns whether the remaining checks make sense. A missing set-up or a failed load returns
  // false; a loaded file without workers is a warning but returns true, because the log, the roots
  // and the version can still be checked.
  bool checkConfig() {
    conf::Config& cfg = conf::Get();
    StampConfig(cfg, opts_.configPath);
    std::string path = opts_.configPath;
    // Without a path in the options, the default one for this executable is worked out for the
    // messages. If even that fails, the path in them stays empty.
    if (path.empty()) {
      if (auto exec = conf::execPath()) path = conf::defaultConfigPath(*exec);
    }
    // Loaded without building the service clients and without writes: the containers are opened
    // one by one later, where each failure gets its own item instead of ending the whole load.
    Error e = conf::Load(conf::ServiceClients::Skip, conf::Writes::None);
    if (e) {
      add(Status::Fail, "config", path + ": cannot be loaded: " + e.Message(),
          "サポートに連絡してください。 / Correct the file where the error points, or make it again with the set-up "
          "page.");
      return false;
    }
    if (!cfg.Init) {
      add(Status::Warn, "config", path + ": not set up yet",
          "ケルボラを起動して、開く画面で設定してください。 / Start kelvora-tools: its set-up page opens.");
      return false;
    }
    std::string workers;
    std::int64_t n = 0;
    if (cfg.Threads) {
      for (const auto& t : *cfg.Threads) {
        // A worker without a title is passed over here and in the folder, container and service
        // checks, so it is neither counted nor examined.
        if (t->Title.empty()) continue;
        // The separator depends on n before it is incremented: the first worker gets none, the
        // later ones a comma.
        workers += (n++ ? ", " : "") + t->Title + " (" + t->Request.Type + ")";
      }
    }
    if (n == 0) {
      add(Status::Warn, "config", path + ": loaded; no worker is configured",
          "サポートに連絡してください。 / Add the workers (\"threads\") to the configuration.");
    } else {
      add(Status::Ok, "config", path + ": loaded, " + plural(n, "worker", "workers") + ": " + workers);
    }
    return true;
  }

  void checkFolders(const conf::Config& cfg) {
    // Each folder once, with every use the workers make of it.
    std::map<std::string, std::vector<std::string>> uses;
    // Used as a set: only the presence of a path counts, and only true is ever stored.
    std::map<std::string, bool> isRequest;
    std::map<std::string, bool> isTerminal;  // the terminal's shared folders; the rest are the agent's own
    // Records one use of a folder under its path. Flags are added and never cleared, so a folder
    // that is the backup of one worker and the request folder of another is treated as a request
    // folder. An unset path is ignored.
    auto note = [&](const std::string& path, const std::string& use, bool request = false, bool terminal = false) {
      if (path.empty()) return;
      uses[path].push_back(use);
      if (request) isRequest[path] = true;
      if (terminal) isTerminal[path] = true;
    };
    for (const auto& t : workers(cfg)) {
      if (t->Title.empty()) continue;
      // Only these two request types have their request folders looked at; for the others the
      // folder settings are not examined.
      if (t->Request.Type == "POST_FILE" || t->Request.Type == "CHECK_ONLY") {
        note(t->Request.File.Folder, "request folder of " + t->Title, true, true);
        note(t->Request.File.FolderBak, "request backup of " + t->Title);
      }
      // A CHECK_ONLY worker has its response folders checked even when no response type is set.
      if (!t->Response.Type.empty() || t->Request.Type == "CHECK_ONLY") {
        note(t->Response.Folder, "response folder of " + t->Title, false, true);
        note(t->Response.FolderBak, "response backup of " + t->Title);
      }
    }
    // The tests go from the broadest to the narrowest, each ending with its own item: examinable,
    // existing, a folder, accessible. Each later test relies on the earlier ones, and a path
    // yields exactly one item however many workers use it.
    for (const auto& [path, list] : uses) {
      std::string what;
      for (const auto& u : list) what += (what.empty() ? "" : ", ") + u;
      const std::string item = "folder " + path;
      auto st = platform::StatPath(path);
      if (!st) {
        add(Status::Fail, item, what + ": cannot be examined: " + st.error().Message(),
            "フォルダーの場所を確認してください。 / Check the path and this user's rights on it.");
        continue;
      }
      // Must come before the general case of a missing folder below. A shared folder that is
      // absent points to a lost connection, so it fails, whereas an absent backup folder can be
      // fine.
      if (!st->exists && isTerminal.contains(path)) {
        add(Status::Fail, item, what + ": does not exist",
            "資格確認端末の共有フォルダーがつながっているか確認してください。 / Connect the terminal's shared folder "
            "(or correct the folder with `kelvora-tools settings`), then run check again.");
        continue;
      }
      if (!st->exists) {
        // A backup folder is the agent's own: the next start makes it.
        const std::string parent = nearestExisting(path);
        // The folder is not made here; the access check on its nearest existing ancestor stands in
        // for trying. With only D:\a present, D:\a\b\c is judged by whether D:\a is writable.
        if (Error e = platform::CheckReadWrite(parent)) {
          add(Status::Fail, item, what + ": does not exist and cannot be made in " + parent + ": " + e.Message(),
              "サポートに連絡してください。 / Make the folder, or let this user write in " + parent + ".");
        } else {
          add(Status::Ok, item, what + ": does not exist yet; made at the next start (in " + parent + ", writable)");
        }
        continue;
      }
      if (!st->isDir) {
        add(Status::Fail, item, what + ": is not a folder",
            "サポートに連絡してください。 / Move the file at that name away, or configure another folder.");
        continue;
      }
      if (Error e = platform::CheckReadWrite(path)) {
        add(Status::Fail, item, what + ": this user may not read and write it: " + e.Message(),
            "サポートに連絡してください。 / Give this Windows user read and write access to the folder.");
        continue;
      }
      std::string detail = what + ": readable and writable";
      if (isRequest.contains(path)) {
        // If the folder cannot be listed, the item stays Ok and merely lacks the count of waiting
        // files.
        auto entries = platform::ListDir(path);
        Status status = Status::Ok;
        if (entries) {
          std::int64_t files = 0;
          // Starting from now_ keeps the age from going below zero: a file dated in the future, as
          // with a terminal whose clock runs ahead, leaves `oldest` at now_.
          std::int64_t oldest = now_;
          for (const auto& en : *entries) {
            // Subfolders and other entries that are not regular files do not count as waiting
            // requests.
            if (!en.isRegular) continue;
            ++files;
            oldest = std::min<std::int64_t>(
                oldest, std::chrono::duration_cast<std::chrono::seconds>(en.modTime.time_since_epoch()).count());
          }
          detail += ", " + plural(files, "file", "files") + " waiting";
          // A running agent takes a request within seconds: one that waits
          // this long is not being sent.
          if (files > 0 && now_ - oldest > kStaleRequestSec) {
            // The limit itself still passes: an oldest file of 600 seconds is Ok, one of 601 gives
            // a warning with "the oldest for 10 minutes".
            status = Status::Warn;
            detail += ", the oldest for " + age(now_ - oldest);
          }
        }
        add(status, item, detail,
            "ケルボラが動いているか確認してください。 / A running agent takes a request within seconds: start it, "
            "or see the agent's and the workers' lines.");
        continue;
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
      // Workers sharing a container get one item between them; the first worker that names the
      // path is the one it is opened for.
      if (identities_.contains(path)) continue;
      // The null entry goes in before opening. It marks the path as seen, and it stays null on the
      // failures below, which is how checkServices knows not to try a handshake.
      identities_[path] = nullptr;
      const std::string item = "certificate " + path;
      auto fail = [&](const std::string& why) {
        add(Status::Fail, item, why,
            "証明書を入れ直してください（kelvora-tools settings）。 / Install the clinic's certificate again with "
            "`kelvora-tools settings`.");
      };
      auto id = conf::OpenContainer(*t);
      if (!id) {
        fail(id.error().Message());
        continue;
      }
      const crypto::CertificateFacts f = crypto::Describe(**id);
      const ExpiryState s = EvaluateExpiry(f.notAfter, now_);
      std::string detail = "subject " + f.subject + ", issuer " + f.issuer + ", ";
      // Tested before the expiry, because a certificate without its private key cannot serve in a
      // handshake whatever its dates; the map entry stays null.
      if (!f.keyMatches) {
        fail(detail + "the private key does not belong to the certificate");
        continue;
      }
      const std::string date = crypto::UtcDate(f.notAfter);
      // Each level stores the identity, so the handshake is tried for every certificate whose key
      // matches. The level decides only the status and wording of this item.
      switch (s.level) {
        case Expiry::Expired:
          // The workers still offer it: their handshake below says what
          // the service makes of it.
          identities_[path] = *id;
          fail(detail + "expired on " + date + "; the service will refuse it");
          break;
        // Both levels get the same warning here; the number of days carries the difference, for
        // example "in 12 days" or "in 1 day".
        case Expiry::Soon:
        case Expiry::Urgent:
          identities_[path] = *id;
          add(Status::Warn, item, detail + "expires on " + date + " (in " + plural(s.daysLeft, "day", "days") + ")",
              "証明書の更新を申し込んでください。 / Renew the clinic's certificate, then install it with "
              "`kelvora-tools settings`.");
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
    // On success the result is a description that becomes the item's text; on failure the error's
    // message takes its place.
    auto roots = platform::DescribeTrustedRoots();
    if (!roots) {
      add(Status::Fail, "trusted roots", roots.error().Message(),
          "サポートに連絡してください。 / Repair the system's trusted root certificates (or SSL_CERT_FILE).");
    } else {
      add(Status::Ok, "trusted roots", *roots);
    }
  }

  // Whether an agent runs on this configuration (it holds its lock).
  void checkAgent(const conf::Config& cfg) {
    // The lock's key is derived from the path the configuration was loaded from, so an agent
    // running on another configuration file does not count as running here.
    auto s = platform::InstanceLockHolder(ConfigLockKey(cfg.loadedPath));
    if (!s) {
      add(Status::Warn, "agent", "cannot tell whether it runs: " + s.error().Message(),
          "サポートに連絡してください。 / See the error; the lock is in this user's own folder.");
    } else if (!s->held) {
      // Nothing flows: said, but not a failure (a set-up checked before its
      // first start is sound).
      add(Status::Warn, "agent", "not running on " + cfg.loadedPath + ": nothing is sent or received until it starts",
          "ケルボラを起動してください（スタートメニューのケルボラ、または Windows にサインインし直す）。 / Start "
          "kelvora-tools (it starts at each sign-in).");
      // With no agent running there is no status to read, so this line replaces the lines per
      // worker in the summary.
      report_.summary.push_back("ケルボラは動いていません。要求ファイルは送信されません。");
    } else if (s->pid) {
      add(Status::Ok, "agent", "running, process id " + std::to_string(s->pid));
      // Read only when the process id is known, since that id is what shows that the status file
      // belongs to the running agent.
      checkRunningState(s->pid);
    } else {
      add(Status::Ok, "agent", "running (in another user's session)");
    }
  }

  // The running agent's own state, from its status file: a line per worker
  // and a line per request it could not send. The file is read with a
  // bound and every value is taken only when it has the expected type: a
  // file of another shape is one WARN line, and the rest of the report
  // goes on.
  void checkRunningState(std::int64_t pid) {
    // An empty path means there is no status file to look for, and the check ends without an item.
    const std::string path = StatusFilePath();
    if (path.empty()) return;
    auto cannotRead = [&](const std::string& why) {
      add(Status::Warn, "state", "the status file cannot be read: " + path + ": " + why,
          "少し待ってから、もう一度確認してください。 / Run check again in a few seconds; if it stays, restart the "
          "agent.");
    };
    auto st = platform::StatPath(path);
    const std::string notYet =
        "少し待ってから、もう一度確認してください。 / Run check again in a few seconds (the agent is starting).";
    if (!st || !st->exists) {
      add(Status::Warn, "state", "the running agent has not written its state (" + path + ") yet", notYet);
      return;
    }
    // The size limit applies to the read itself, so an oversized file ends up in the "cannot be
    // read" warning.
    auto text = platform::ReadRegularFile(path, nullptr, kMaxStatusBytes);
    if (!text) return cannotRead(text.error().Message());
    auto parsed = thread::ParseStatusJson(*text);
    if (!parsed) return cannotRead(parsed.error().Message());
    const thread::AgentStatus& a = *parsed;
    // A status file can outlast the agent that wrote it. With another process id in it, its worker
    // states say nothing about the agent holding the lock, so they are left out and the file
    // counts as not yet written.
    if (a.pid != pid) {
      add(Status::Warn, "state", "the running agent has not written its state (" + path + ") yet", notYet);
      return;
    }
    // Before the workers run: what the agent does instead (the update).
    if (!a.activity.empty()) {
      // No return follows: the workers and unsent requests in the file, if there are some, are
      // still reported after the activity.
      add(Status::Warn, "state", a.activity,
          "ケルボラの画面の更新の質問に答えるか、ダウンロードが終わるのを待ってください。 / Answer the update "
          "question on the agent's screen, or wait for the download.");
      report_.summary.push_back(a.activity);
    }
    using thread::WorkerState;
    for (const thread::WorkerStatus& w : a.workers) {
      const std::string counts =
          "today " + std::to_string(w.sentToday) + " sent, " + std::to_string(w.writtenToday) + " written";
      const std::string name = workerName(w.type, w.title);
      const std::string failingSince = thread::StatusTimeText(w.failingSince);
      const std::string lastSuccess = thread::StatusTimeText(w.lastSuccess);
      // Each state writes twice: a short Japanese line for the summary and a detailed item for
      // support. Failing is the only state that makes the report fail.
      switch (w.state) {
        case WorkerState::Failing:
          report_.summary.push_back(name + ": 異常（" + shortTime(failingSince) + " から）- " +
                                    PlainReason(w.failureKind));
          add(Status::Fail, "worker " + w.title,
              "failing since " + failingSince + ": " + w.lastError + " (" + counts + ")", PlainTodo(w.failureKind));
          break;
        case WorkerState::Ok:
          // An empty last success means no exchange so far. The worker is still Ok, but the text
          // says that it is waiting, so nobody takes it for proof that the service answered.
          report_.summary.push_back(name +
                                    (lastSuccess.empty() ? ": 正常（待機中、まだやり取りはありません）" : ": 正常"));
          add(Status::Ok, "worker " + w.title,
              (lastSuccess.empty() ? std::string("ok, waiting for its first exchange")
                                   : "ok, last success " + lastSuccess) +
                  " (" + counts + ")");
          break;
        case WorkerState::Starting:
        case WorkerState::Stopped:
          report_.summary.push_back(name + (w.state == WorkerState::Starting ? ": 起動中" : ": 停止"));
          add(Status::Warn, "worker " + w.title, std::string(thread::StateName(w.state)) + " (" + counts + ")",
              w.state == WorkerState::Starting
                  ? "少し待ってから、もう一度確認してください。 / Run check again in a minute."
                  : "ケルボラを起動し直してください。 / Restart the agent; its log says why the worker stopped.");
          break;
      }
    }
    for (const thread::NotSent& n : a.notSent) {
      // A file still held open by the terminal gets its own wording and advice, because it calls
      // for waiting rather than for a repair; other kinds use the shared texts.
      const bool held = n.kind == thread::FailureKind::HeldOpen;
      report_.summary.push_back(
          "未送信の要求 " + platform::BaseName(n.file) + ": " +
          (held ? std::string("OQS端末がファイルを開いたままです") : PlainReason(n.kind)) +
          "。ファイルは要求フォルダに残り、保存し直すと送信されます（次の起動ではバックアップフォルダに移ります）。");
      // A warning even though the request was not sent: the file is still there and can go out
      // later. Whether the worker itself is failing is told by its own item.
      add(Status::Warn, "request " + n.file,
          "not sent at " + thread::StatusTimeText(n.at) + ": " + n.reason +
              "; it stays in the request folder and is sent at its next change, or moved unsent to the backup "
              "folder at the next start",
          held ? "資格確認端末の処理が終わるのを待ってください。 / The terminal still holds the file; it is sent "
                 "once it is closed."
               : PlainTodo(n.kind));
    }
  }

  // One TLS handshake per worker with its own client; no request is sent.
  void checkServices(const conf::Config& cfg) {
    for (const auto& t : workers(cfg)) {
      // A worker without a URL has nothing to connect to and gets no service item.
      if (t->Title.empty() || t->URL.empty()) continue;
      const std::string item = "service " + t->Title;
      std::shared_ptr<http::ServiceClient> client;
      if (!t->Request.P12File.empty()) {
        // The identity opened above: the container is not read again.
        auto id = identities_[t->Request.P12File];
        // The cause already stands in the certificate's item, so this one only refers to it; a
        // second explanation would look like a second problem.
        if (!id) {
          add(Status::Fail, item, t->URL + ": not tried: certificate " + t->Request.P12File + " is unusable (above)",
              "先に証明書を直してください（上の certificate の行）。 / Fix the certificate first (its line above).");
          continue;
        }
        client = http::ServiceClient::WithIdentity(std::move(id));
      } else {
        auto built = conf::BuildServiceClient(*t);  // no container: the default or a non-checking client
        if (!built) {
          add(Status::Fail, item, t->URL + ": " + built.error().Message(),
              "サポートに連絡してください。 / Correct the worker's TLS settings in the configuration.");
          continue;
        }
        client = std::move(*built);
      }
      // A build that succeeds can still hand back a null client, which means the default client is
      // to be used.
      http::ServiceClient& c = client ? *client : http::ServiceClient::Default();
      Error e = c.Probe(t->URL, opts_.handshakeTimeoutSec);
      if (e) {
        // The advice is chosen by classifying the error's message, so a change in the wording of
        // such messages can change the advice shown.
        add(Status::Fail, item, e.Message(), PlainTodo(e.Message()));
        continue;
      }
      std::string detail = t->URL + ": TLS handshake done";
      detail += c.HasClientCertificate() ? " with the client certificate" : " without a client certificate";
      if (!c.VerifiesServer()) detail += ", the server's certificate NOT checked (ignore_tlscert)";
      detail += "; no request sent";
      // A handshake that did not check the server's certificate proves less, so it is a warning
      // even though it succeeded.
      add(c.VerifiesServer() ? Status::Ok : Status::Warn, item, detail,
          "サポートに連絡してください。 / Turn ignore_tlscert off once the service's certificate can be checked.");
    }
  }

  void checkLog(const conf::Config& cfg) {
    // Make::No because a check should leave the folders as they are; a missing one is judged below
    // by where it would be made.
    const std::string path = LogFilePath(cfg, platform::Make::No);
    // A size limit of zero or less in the configuration counts as 100 MiB.
    const std::int64_t maxMB = cfg.Log.MaxSize > 0 ? cfg.Log.MaxSize : 100;
    auto st = platform::StatPath(path);
    if (st && st->exists) {
      if (Error e = platform::CheckReadWrite(path)) {
        add(Status::Fail, "log " + path, "cannot be written: " + e.Message(),
            "サポートに連絡してください。 / Let this user write the log file, or set log.filename elsewhere.");
      } else {
        add(Status::Ok, "log " + path,
            "writable, " + mib(st->size) + " of " + std::to_string(maxMB) + " MiB before it is rotated");
      }
      return;
    }
    // The agent makes a missing folder: what counts is the nearest one
    // that exists.
    const std::string own = platform::DirName(path);
    const std::string folder = nearestExisting(own);
    // Different paths mean that the log's own folder is missing and `folder` is the ancestor it
    // would be made in; the messages below differ accordingly.
    const bool toMake = folder != own;
    if (Error e = platform::CheckReadWrite(folder)) {
      add(Status::Fail, "log " + path,
          (toMake ? "its folder cannot be made in " + folder + ": " : std::string("its folder cannot be written: ")) +
              e.Message(),
          "サポートに連絡してください。 / Let this user write in " + folder + ", or set log.filename elsewhere.");
    } else if (toMake) {
      add(Status::Ok, "log " + path, "not written yet; the agent makes its folder (in " + folder + ", writable)");
    } else {
      add(Status::Ok, "log " + path, "not written yet; its folder is writable");
    }
  }

  // Warn and Error records of the last 24 hours in the log file.
  void checkRecords(const conf::Config& cfg) {
    const std::string path = LogFilePath(cfg, platform::Make::No);
    auto st = platform::StatPath(path);
    // A log that does not exist yet, or is not a regular file, has no records to count and gives
    // no item.
    if (!st || !st->exists || !st->isRegular) return;
    auto text = platform::ReadFile(path);
    if (!text) return;  // the log item above says why
    std::int64_t warns = 0, errors = 0;
    std::string newest;
    std::size_t pos = 0;
    // Goes through the text line by line using views into it, without copying lines. A last line
    // without a line break is taken up to the end of the text.
    while (pos < text->size()) {
      std::size_t end = text->find('\n', pos);
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + pos, end - pos);
      pos = end + 1;
      // The spaces on both sides make the whole field match, so "level=WARNING" does not count. A
      // line containing both markers is counted as a warning, never twice.
      const bool warn = line.find(" level=WARN ") != std::string_view::npos;
      const bool error = !warn && line.find(" level=ERROR ") != std::string_view::npos;
      if (!warn && !error) continue;
      auto t = RecordTime(line);
      // A record whose time cannot be read is left out rather than guessed at. One exactly 24
      // hours old still counts.
      if (!t || *t < now_ - 24 * 3600) continue;
      (warn ? warns : errors)++;
      // Overwritten by each match, so the last one in file order remains; the times are not
      // compared with each other. The 400 are bytes, so the cut may fall inside a multi-byte
      // character, which Json() has to cope with.
      newest = std::string(line.substr(0, 400));
    }
    if (warns + errors == 0) {
      add(Status::Ok, "records", "no Warn or Error record in the last 24 hours");
      return;
    }
    // Past records never make the report fail: errors give a warning, and warnings alone leave the
    // item Ok, with their count in the text.
    add(errors ? Status::Warn : Status::Ok, "records",
        "last 24 hours: " + plural(errors, "Error record", "Error records") + ", " +
            plural(warns, "Warn record", "Warn records") + "; the newest: " + newest,
        "ほかの行に問題がなければ、対応は不要です。 / If no other line fails, these are past; the log file has each "
        "record.");
  }

  void checkVersion(const conf::Config& cfg) {
    const std::string current = cfg.Version();
    // Settled before anything is asked over the network, so a placeholder address costs no waiting
    // and gives no warning.
    if (NoUpdateSite(cfg.DownloadURL)) {
      add(Status::Ok, "version", current + "; no update site (" + cfg.DownloadURL + " is a placeholder), not asked");
      return;
    }
    auto published = publishedVersion(cfg.DownloadURL, opts_.versionTimeoutSec);
    if (!published) {
      // An unreachable download site is only a warning, because the workers do not depend on it to
      // send and receive.
      add(Status::Warn, "version", current + "; the download site cannot be reached: " + published.error().Message(),
          "急ぎではありません。更新はつながったときに確認されます。 / Not urgent: check the way to the download site; "
          "updates wait meanwhile.");
    } else if (isNewer(current, *published)) {
      add(Status::Warn, "version", current + "; the download site offers " + *published,
          "次にケルボラを起動したときに「はい」で更新してください。 / The next start asks to update: answer yes.");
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

// Reads the time at the start of a log line as seconds since 1970 in UTC. Anything that does not
// fit the expected form gives nullopt, which callers treat as "no usable time".
std::optional<std::int64_t> RecordTime(std::string_view line) {
  constexpr std::string_view kHead = "time=";
  if (line.substr(0, kHead.size()) != kHead) return std::nullopt;
  line.remove_prefix(kHead.size());
  // YYYY-MM-DDThh:mm:ss, then optional .fraction, then Z or +hh:mm / -hh:mm.
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    // Refuses a field that runs past the end of the line, so the fixed positions below can be
    // tried on a line of any length.
    if (at + n > line.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (line[i] < '0' || line[i] > '9') return std::nullopt;
      v = v * 10 + (line[i] - '0');
    }
    return v;
  };
  // Fixed positions counted after "time=": in 2026-12-17T21:03:00+09:00 the year is at 0, the
  // month at 5, the day at 8, the hour at 11, the minute at 14 and the second at 17.
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
  // The shortest accepted form is 20 characters: 19 for date and time, and one for Z.
  if (!y || !mo || !d || !h || !mi || !sec || line.size() < 20 || line[4] != '-' || line[10] != 'T') {
    return std::nullopt;
  }
  // Position 19 is the first character after the seconds. Digits of a fraction are skipped, so the
  // result is cut to the whole second.
  std::size_t at = 19;
  if (at < line.size() && line[at] == '.') {
    ++at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  }
  std::int64_t offset = 0;
  if (at < line.size() && (line[at] == '+' || line[at] == '-')) {
    // The hours follow the sign and the minutes start four places after it, past the colon; an
    // offset cut short is refused.
    auto oh = num(at + 1, 2), om = num(at + 4, 2);
    if (!oh || !om) return std::nullopt;
    offset = (line[at] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
  } else if (at >= line.size() || line[at] != 'Z') {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*mo)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  // Turns away dates that are not in the calendar, such as 30 February, before they are converted
  // to a day count.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted because local time is ahead of UTC when it is positive. For
  // 2026-12-17T21:03:00+09:00: day 20804 gives 1797465600, the time of day adds 75780 and the
  // offset takes off 32400, so the result is 1797508980, which is 12:03 UTC.
  return days * 86400 + *h * 3600 + *mi * 60 + *sec - offset;
}

// The reason in Japanese for the staff's summary. `Other` falls out of the switch to the general
// sentence at the end, while `None` says that no reason was recorded.
std::string PlainReason(thread::FailureKind kind) {
  using K = thread::FailureKind;
  switch (kind) {
    case K::ClientCertRefused:
      return "サービスがクリニックの証明書を受け付けません（期限切れなら証明書の更新が必要です）";
    case K::ServerUntrusted:
      return "サービスの証明書を確認できません";
    case K::Timeout:
      return "サービスから時間内に応答がありません";
    case K::ServiceDown:
      return "サービスが一時的に応答できません（サービス側の障害）";
    case K::Refused:
      return "サービスが要求を受け付けません";
    case K::Network:
      return "サービスにつながりません（ネットワークの接続を確認してください）";
    case K::HeldOpen:
      return "OQS端末がファイルを開いたままです";
    case K::Folder:
      return "フォルダを使えません（場所と権限、空き容量を確認してください）";
    case K::None:
      return "理由は記録されていません";
    case K::Other:
      break;
  }
  return "処理に失敗しました";
}

// The next step for a failure kind, in the same two parts as the other advice: Japanese, a slash,
// then English. The kinds must be kept in step with PlainReason, since a failing worker shows both
// texts.
std::string PlainTodo(thread::FailureKind kind) {
  using K = thread::FailureKind;
  switch (kind) {
    case K::ClientCertRefused:
      return "証明書の期限を確認し、更新した証明書を入れてください。 / Check the clinic's certificate (expired? "
             "revoked?) and install a renewed one with `kelvora-tools settings`.";
    case K::ServerUntrusted:
      return "サポートに連絡してください。 / The service's certificate does not lead to a trusted root: check the "
             "trusted roots and the service's address.";
    case K::Timeout:
      return "続くときはサポートに連絡してください（自動で再試行します）。 / Check the network and the service; the "
             "worker keeps trying.";
    case K::ServiceDown:
      return "サービス側の障害です。自動で再試行します。 / The service answers 5xx; it keeps being tried. Ask the "
             "service's operator if it stays.";
    case K::Refused:
      return "サポートに連絡してください。 / The service refuses the request (4xx): check the worker's URL and "
             "settings.";
    case K::Network:
      return "LAN ケーブルやルーターなど、ネットワークを確認してください。 / Check the network, name resolution and "
             "firewall between this PC and the service.";
    case K::HeldOpen:
      return "資格確認端末の処理が終わるのを待ってください。 / The terminal still holds the file; it is sent once it "
             "is closed.";
    case K::Folder:
      return "フォルダの場所と権限を確認してください（サポートに連絡）。 / Check the folder named in the error: it "
             "exists, this user may read and write it, and the disk has room.";
    case K::None:
    case K::Other:
      break;
  }
  return "ログファイルを添えてサポートに連絡してください。 / See the log file's records of this worker.";
}

// For callers that have only an error's text: it is first sorted into a kind, then worded like the
// others.
std::string PlainReason(std::string_view err) { return PlainReason(thread::ClassifyFailure(err)); }
std::string PlainTodo(std::string_view err) { return PlainTodo(thread::ClassifyFailure(err)); }

// Warnings do not count as failure, so a report with nothing worse than WARN gives "ok": true in
// the JSON. A report without items has not failed either.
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
    // Pads or cuts the word to four characters so that the items line up: "OK" gets two spaces,
    // "WARN" and "FAIL" fit exactly.
    word.resize(4, ' ');
    out += word + " ";
    // Names and values come from outside (files, records, the status
    // file): none may drive the terminal.
    base::AppendVisible(out, i.item);
    out += ": ";
    base::AppendVisible(out, i.detail);
    out += "\n";
    if (!i.todo.empty()) {
      // Five spaces, the width of the status word and its blank, place the advice under the item's
      // name.
      out += "     -> ";
      base::AppendVisible(out, i.todo);
      out += "\n";
    }
  }
  return out;
}

std::string CheckReport::PersonText() const {
  // A console window shows the end of what was written (the rest scrolls
  // off the top): the details come first, the problems last among them, and
  // the state in plain words last of all, just above the prompt.
  std::string out = "--- サポート用の詳細 (details for support) ---\n";
  // A second report serves only to reuse Text() on the reordered items. Within one status the
  // items keep the order of the checks, and this report's own list is left untouched.
  CheckReport ordered;
  for (Status s : {Status::Ok, Status::Warn, Status::Fail}) {
    for (const auto& i : items) {
      if (i.status == s) ordered.items.push_back(i);
    }
  }
  out += ordered.Text();
  out += "\nケルボラ - 状態\n";
  for (const auto& line : summary) {
    out += "・";
    base::AppendVisible(out, line);
    out += "\n";
  }
  std::size_t problems = 0;
  // Counts warnings as well as failures, so the closing line can name problems even when Failed()
  // is false.
  for (const auto& i : items) problems += i.status != Status::Ok;
  out += problems == 0 ? "・問題は見つかりませんでした。\n"
                       : "・問題 " + std::to_string(problems) +
                             " 件（上の FAIL と WARN の行）。サポートに連絡するときは、この画面を伝えてください。\n";
  return out;
}

std::string CheckReport::Json() const {
  nlohmann::ordered_json j;
  j["ok"] = !Failed();
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : items) {
    nlohmann::ordered_json item = {{"status", statusWord(i.status)}, {"item", i.item}, {"detail", i.detail}};
    if (!i.todo.empty()) item["todo"] = i.todo;
    j["items"].push_back(std::move(item));
  }
  // With `replace`, bytes that are not valid UTF-8 become the replacement character. The library's
  // default would throw on them, and details can contain such bytes, for example a log record cut
  // after 400 bytes.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The Checker lives only for this expression, so its reference to `opts` stays valid throughout,
// and the report is returned by value.
CheckReport RunCheck(const CheckOptions& opts) { return Checker(opts).run(); }

}  // namespace kelvora::shell
