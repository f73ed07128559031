/*
 * Warns about client certificates that are close to their end or past it. CertificatesInUse
 * reduces the configuration's threads to one entry per container, EvaluateExpiry grades the time
 * left, and ReportExpiry turns the grade into a log record and, for the graver levels, a message
 * box. Two loops repeat the report every 24 hours: RunExpiryChecks on the caller's thread with a
 * given clock, and StartExpiryWatch on a detached thread that ends when a later call replaces it.
 */
#include "main/cert_expiry.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "gui/msgbox.h"
#include "log/log.h"
#include "platform/system_info.h"

namespace kelvora::shell {
namespace {

// How a clinic's staff put the new certificate in place.
constexpr const char* kRenewHint = platform::kIsWindows
                                       ? "タスクバーのケルボラのアイコンを右クリックし「設定を変更...」を選ぶと（または"
                                         "スタートメニューの「ケルボラ 設定の変更」から）、新しい証明書を選べます。"
                                       : "「kelvora-tools settings」を実行すると、ブラウザで新しい証明書を選べます。";

}  // namespace

namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t secondsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::vector<CertInUse> CertificatesInUse(const conf::Config& cfg) {
  std::vector<CertInUse> out;
  if (!cfg.Threads) return out;
  std::map<std::string, std::size_t> seen;  // by container: each worker parsed its own copy
  for (const auto& t : *cfg.Threads) {
    if (!t->Request.HttpClient) continue;
    auto id = t->Request.HttpClient->ClientIdentity();
    if (!id) continue;
    // The index offered is where a new entry would go; for a container already seen, emplace keeps
    // the earlier index. Threads "A" and "B" with the same container therefore give one entry
    // titled "A,B".
    auto [it, fresh] = seen.emplace(t->Request.P12File, out.size());
    if (fresh) {
      out.push_back({t->Title, crypto::Describe(*id)});
    } else {
      out[it->second].titles += "," + t->Title;
    }
  }
  return out;
}

ExpiryState EvaluateExpiry(std::int64_t notAfter, std::int64_t now) {
  ExpiryState s;
  const std::int64_t left = notAfter - now;
  // A day begun counts: a certificate ending in 29.5 days has 30 left.
  s.daysLeft = left > 0 ? (left + kDay - 1) / kDay : -(-left / kDay);
  // Tested on the seconds, not on daysLeft: an hour after the end, left is -3600 and daysLeft is
  // 0, yet the certificate has expired. While it is valid, exactly 604800 seconds give 7 days and
  // Urgent; one second more gives 8 and Soon.
  if (left <= 0) {
    s.level = Expiry::Expired;
  } else if (s.daysLeft <= 7) {
    s.level = Expiry::Urgent;
  } else if (s.daysLeft <= 30) {
    s.level = Expiry::Soon;
  }
  return s;
}

void ReportExpiry(const std::vector<CertInUse>& certs, std::int64_t now) {
  for (const CertInUse& c : certs) {
    const ExpiryState s = EvaluateExpiry(c.facts.notAfter, now);
    const std::string date = crypto::UtcDate(c.facts.notAfter);
    switch (s.level) {
      case Expiry::Fine:
        break;
      case Expiry::Soon:
      case Expiry::Urgent:
        log::Warn("certificate", "titles", c.titles, "subject", c.facts.subject, "expires", date, "days", s.daysLeft);
        if (s.level == Expiry::Urgent) {
          // The box gets its own detached thread, so the loop goes on to the next certificate
          // while it is open. The text is built beforehand and owned by the thread, which refers
          // to nothing local.
          std::thread([text = base::Sprintf("クライアント証明書の有効期限が近づいています。\n（期限: %s、残り%d日）\n"
                                            "証明書を更新してください。\n%s",
                                            date, s.daysLeft, kRenewHint)] {
            gui::ShowInfoMsgBox(gui::kCaption, text);
          }).detach();
        }
        break;
      case Expiry::Expired:
        log::Error("certificate", "titles", c.titles, "subject", c.facts.subject, "expired", date, "days", s.daysLeft);
        std::thread([text = base::Sprintf("クライアント証明書の有効期限が切れています。\n（期限: %s）\n"
                                          "証明書を更新してください。\n%s",
                                          date, kRenewHint)] {
          gui::ShowErrMsgBox(gui::kCaption, text);
        }).detach();
        break;
    }
  }
}

void RunExpiryChecks(const std::vector<CertInUse>& certs, platform::Clock& clock, const std::function<bool()>& goOn) {
  // goOn is asked before each report, also after a pause, so a stop during the pause prevents
  // another report. The certificates are held by reference and must outlive the call.
  while (goOn()) {
    ReportExpiry(certs, secondsOf(clock.Now()));
    clock.Pause(std::chrono::hours(24));
  }
}

namespace {
// The one watch of the certificates in use: a new one (new settings) ends
// the one before.
struct ExpiryWatch {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t generation = 0;
};
ExpiryWatch& expiryWatch() {
  // Never deleted: a detached watch may still lock the mutex while static objects are being
  // destroyed at exit.
  static auto* w = new ExpiryWatch;  // used until the process ends
  return *w;
}
}  // namespace

void StartExpiryWatch(const conf::Config& cfg) {
  ExpiryWatch& w = expiryWatch();
  std::uint64_t mine = 0;
  {
    std::lock_guard lock(w.mu);
    // Raised before the list is looked at, so new settings without any certificate still end the
    // previous watch.
    mine = ++w.generation;
    w.changed.notify_all();
  }
  std::vector<CertInUse> certs = CertificatesInUse(cfg);
  if (certs.empty()) return;
  // The thread owns its copy of the certificate facts and does not refer to cfg, which may go away
  // after this call returns.
  std::thread([certs = std::move(certs), mine, &w] {
    for (;;) {
      ReportExpiry(certs, secondsOf(platform::RealClock().Now()));
      std::unique_lock lock(w.mu);
      // The condition is checked before sleeping, so a change made during the report above is not
      // missed. A changed generation ends the thread; a timeout returns false and starts the next
      // daily report.
      if (w.changed.wait_for(lock, std::chrono::hours(24), [&] { return w.generation != mine; })) return;
    }
  }).detach();
}

}  // namespace kelvora::shell
