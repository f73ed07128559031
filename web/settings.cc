#include "web/settings.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "conf/config.h"
#include "log/log.h"
#include "log/stderr_log.h"
#include "platform/errors.h"
#include "web/bounded_server.h"
#include "web/form.h"

namespace kelvora::web {
namespace {

// The key travels only in this header, which the page's own script sends:
// a page of another origin (another local port, say) cannot send it
// without a preflight, which this server refuses. Never in an address, a
// form, a cookie, a Referer or a record.
constexpr const char* kKeyHeader = "X-Settings-Key";

std::int64_t nowSec(const SettingsOptions& o) {
  if (o.now) return o.now;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Compared in time independent of where they differ.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

class SettingsServer {
 public:
  SettingsServer(std::span<const assets::File> files, SettingsOptions opts)
      : files_(files), opts_(std::move(opts)), ends_(std::chrono::steady_clock::now() + opts_.keyLife) {}

  Result<bool> serve() {
    auto bound = listeners_.Bind(opts_.port, [this](BoundedServer& s) { setUp(s); });
    if (!bound) return std::unexpected(bound.error());
    port_ = *bound;
    listeners_.Listen([](const std::string&, bool) {});
    if (opts_.onListening) opts_.onListening(port_);
    {
      std::unique_lock lock(mu_);
      // Until a change was saved and its pages were served, or the key ended.
      cv_.wait_until(lock, ends_, [&] { return done_; });
      if (done_) cv_.wait_for(lock, opts_.donePause, [] { return false; });
      ended_ = true;
    }
    listeners_.Stop();
    listeners_.Join();
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  void setUp(BoundedServer& s) {
    common::SetUpListener(s, std::chrono::milliseconds(2000), std::chrono::milliseconds(5000));
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (common::RefuseUnframedBody(req, res)) return httplib::Server::HandlerResponse::Handled;
      const auto [ownHost, ownOrigin] = common::SourceOf(req, port_);
      bool live;
      {
        std::lock_guard lock(mu_);
        live = !ended_ && !(done_ && req.method == "POST") && std::chrono::steady_clock::now() < ends_;
      }
      // The pages' own files hold nothing of the clinic's: they are served
      // to this server's own address without the key; the settings and
      // their change only with it.
      const bool file = req.method == "GET" && !req.path.starts_with("/settings");
      if (ownHost && live && file) return httplib::Server::HandlerResponse::Unhandled;
      if (ownHost && (req.method != "POST" || ownOrigin) && live && req.method != "OPTIONS" &&
          sameKey(req.get_header_value(kKeyHeader), opts_.key)) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      res.status = 403;
      res.set_content("Forbidden: open the address kelvora-tools settings printed\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    });
    s.Get("/settings/current", [this](const httplib::Request&, httplib::Response& res) { current(res); });
    s.Post("/settings", [this](const httplib::Request& req, httplib::Response& res) { change(req, res); });
    s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      common::ServeFile(files_, req, res);
      res.set_header("Referrer-Policy", "no-referrer");
    });
  }

  void current(httplib::Response& res) {
    CurrentSettings c;
    {
      std::lock_guard lock(mu_);
      c = opts_.current;
    }
    const nlohmann::json j = {
        {"clinic_id", c.clinicID}, {"req_folder", c.reqFolder}, {"res_folder", c.resFolder}, {"cert", c.certificate}};
    res.set_header("Cache-Control", "no-store");
    res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  }

  void change(const httplib::Request& req, httplib::Response& res) {
    SettingsChange c;
    c.reqFolder = conf::CleanFolderText(common::Value(req, "req_folder"));
    c.resFolder = conf::CleanFolderText(common::Value(req, "res_folder"));
    if (req.has_file("p12file") && !req.get_file_value("p12file").filename.empty()) {
      c.p12 = req.get_file_value("p12file").content;
    }
    res.status = 303;
    {
      // Of two changes at once (a double click, two windows) one is
      // applied; the other is told that it came too late.
      std::lock_guard lock(mu_);
      if (saving_ || done_) {
        res.set_header("Location", "/html/settings.html?reason=too_late");
        return;
      }
      saving_ = true;
    }
    Error why;
    std::string field;
    std::string reason = JudgeSettings(opts_.current.clinicID, c, nowSec(opts_), &why, &field);
    if (reason.empty() && opts_.check) {
      reason = opts_.check(c, &why);
      if (reason == "held") field = "req";
      if (reason == "own_password") field = "cert";
    }
    if (reason.empty()) {
      why = opts_.apply ? opts_.apply(c) : Error{};
      if (why) reason = "not_saved";
    }
    if (!reason.empty()) {
      std::lock_guard lock(mu_);
      saving_ = false;
    }
    if (!reason.empty()) {
      log::Record(log::Level::Error, "settings", "reason", reason, "err", base::Echoed(why.Message(), 1024));
      res.set_header("Location", "/html/settings.html?reason=" + reason + (field.empty() ? "" : "&field=" + field));
      return;
    }
    log::Record(log::Level::Info, "settings", "saved", "new settings", "req_folder", base::Echoed(c.reqFolder),
                "res_folder", base::Echoed(c.resFolder), "certificate", c.p12.empty() ? "kept" : "new");
    // The saved page shows what is in use now (the new certificate's end).
    if (opts_.refresh) {
      CurrentSettings now = opts_.refresh();
      std::lock_guard lock(mu_);
      opts_.current = std::move(now);
    }
    res.set_header("Location", "/html/settings.html?done=1");
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::span<const assets::File> files_;
  SettingsOptions opts_;
  common::LoopbackListeners listeners_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point ends_;
  bool saving_ = false;  // a change is being judged and saved
  bool done_ = false;    // a change was saved
  bool ended_ = false;   // the key no longer opens anything
};

}  // namespace

std::string JudgeSettings(std::int64_t clinicID, const SettingsChange& change, std::int64_t now, Error* why,
                          std::string* field) {
  Error e;
  if (change.reqFolder.empty() && change.resFolder.empty() && change.p12.empty()) return "nothing";
  for (const auto& [name, folder] : {std::pair{"req", &change.reqFolder}, std::pair{"res", &change.resFolder}}) {
    if (folder->empty()) continue;
    if (auto problem = common::FolderProblem(*folder, e); !problem.empty()) {
      if (why) *why = e;
      if (field) *field = name;
      return std::string(problem);
    }
  }
  if (!change.p12.empty()) {
    if (auto problem = common::CertificateProblem(clinicID, change.p12, now, e); !problem.empty()) {
      if (why) *why = e;
      if (field) *field = "cert";
      return std::string(problem);
    }
  }
  return {};
}

Result<bool> ServeSettings(std::span<const assets::File> files, SettingsOptions opts) {
  SettingsServer server(files, std::move(opts));
  return server.serve();
}

}  // namespace kelvora::web
