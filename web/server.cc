#include "web/server.h"

#include <httplib.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string_view>
#include <thread>
#include <vector>

#include "conf/client_builder.h"
#include "conf/config.h"
#include "crypto/container.h"
#include "crypto/pkcs12.h"
#include "log/stderr_log.h"
#include "platform/browser.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/path.h"
#include "web/bounded_server.h"
#include "web/form.h"

namespace kelvora::web {
namespace {

// Compiled once: exactly five ASCII digits, nothing around them.
const std::regex& clinicIDPattern() {
  static const std::regex re("^[0-9]{5}$");
  return re;
}

// The base name of an uploaded file's name as the browser sent it: only a
// logged value, never a path.
std::string uploadName(const std::string& sent) {
  std::size_t cut = sent.find_last_of("/\\");
  return cut == std::string::npos ? sent : sent.substr(cut + 1);
}

// A typed value sent back to the form: dropped when it is longer than any
// clinic ID or folder path (the form's body may hold megabytes).
std::string echoed(const std::string& typed) { return typed.size() <= kMaxKeptValue ? typed : std::string(); }

// A value as the redirect carries it, escaped; dropped when the escaped
// text passes the same bound (a Japanese folder triples in size), so the
// address stays far below what this server itself accepts.
std::string echoedInAddress(const std::string& typed) {
  std::string escaped = base::QueryEscape(typed);
  return escaped.size() <= kMaxKeptValue ? escaped : std::string();
}

class Server {
 public:
  Server(std::span<const assets::File> files, Options opts) : files_(files), opts_(std::move(opts)) {
    if (!opts_.create) opts_.create = conf::Create;
    if (!opts_.shutdownPause) opts_.shutdownPause = [] { std::this_thread::sleep_for(std::chrono::seconds(5)); };
  }

  Error Serve() {
    auto bound = listeners_.Bind(opts_.port, [this](BoundedServer& s) { setUp(s); });
    if (!bound) return bound.error();
    port_ = *bound;
    // A listener that ends by itself (not by the shutdown) has failed: the
    // form could no longer be reached, so the start stops with its reason.
    listeners_.Listen([this](const std::string& name, bool ok) {
      std::lock_guard lock(mu_);
      if (!shuttingDown_ && !listenFailure_) {
        listenFailure_ = Error::Plain("SystemError", "listen tcp " + name + ":" + std::to_string(port_) +
                                                         ": the listener ended" + (ok ? "" : " with an error"));
        cv_.notify_all();
      }
    });
    if (opts_.onListening) opts_.onListening(port_);

    Error failure;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || listenFailure_; });
      failure = listenFailure_;
    }
    if (failure) {
      listeners_.Stop();
      listeners_.Join();
      return failure;
    }
    // The shutdown has begun: the start-up goes on while the listeners
    // finish their open connections.
    listeners_.Detach();
    return {};
  }

 private:
  void setUp(BoundedServer& s) {
    common::SetUpListener(s, opts_.idleLimit, opts_.requestLimit);
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Before any body is read: only a body with a length within the bound.
      if (common::RefuseUnframedBody(req, res)) return httplib::Server::HandlerResponse::Handled;
      // (A Content-Length above the bound: the library answers 413 and
      // discards the body, for as long as the connection's deadline lasts.)
      const bool submission = req.method == "POST" && req.path == "/init";
      const auto [ownHost, ownOrigin] = common::SourceOf(req, port_);
      if (ownHost && (!submission || ownOrigin)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      if (submission) {
        log::Record(log::Level::Error, "init", "refused", "foreign request", "host",
                    base::Echoed(req.get_header_value("Host")), "origin", base::Echoed(req.get_header_value("Origin")));
        res.set_content("Forbidden: the set-up form can only be sent from this computer's set-up page\n",
                        "text/plain; charset=utf-8");
      } else {
        res.set_content("Forbidden: this server answers only to its own address\n", "text/plain; charset=utf-8");
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    s.Post("/init", [this](const httplib::Request& req, httplib::Response& res) { postInitHandler(res, req); });
    s.Get("/init/typed", [this](const httplib::Request& req, httplib::Response& res) { typedHandler(res, req); });
    auto files = [this](const httplib::Request& req, httplib::Response& res) { handler(res, req); };
    // Every method, every other path.
    s.Get(".*", files);
    s.Post(".*", files);
    s.Put(".*", files);
    s.Delete(".*", files);
    s.Patch(".*", files);
    s.Options(".*", files);
  }

  void handler(httplib::Response& res, const httplib::Request& req) { common::ServeFile(files_, req, res); }

  void postInitHandler(httplib::Response& res, const httplib::Request& req) {
    Form form;
    form.clinicID = common::Value(req, "clinic_id");
    form.reqFolder = conf::CleanFolderText(common::Value(req, "req_folder"));
    form.resFolder = conf::CleanFolderText(common::Value(req, "res_folder"));
    if (req.has_file("p12file")) {
      const httplib::MultipartFormData& file = req.get_file_value("p12file");
      // A file field sent without a file arrives with an empty file name.
      form.hasFile = !file.filename.empty();
      form.fileName = file.filename;
      form.fileContent = file.content;
    }
    // A second submission (a double click within the pause) must not make
    // the set-up again over the one just written.
    std::lock_guard submitting(submitMu_);
    if (created_) {
      res.status = 303;
      res.set_header("Location", "/html/initok.html");
      return;
    }
    Verdict v = JudgeSubmission(form, opts_.create);
    created_ = v.created;
    res.status = 303;
    if (!v.created) {
      const std::string key = keep(std::move(v.typed));
      res.set_header("Location", key.empty() ? v.location : v.location + "&key=" + key);
      log::Record(log::Level::Error, "init", "no", v.no, "errCode", v.errCode, "value", base::Echoed(v.value), "err",
                  v.err);
      return;
    }
    res.set_header("Location", v.location);
    // The confirmation page and its files are fetched in the meantime.
    // The listeners are told that the shutdown is theirs before they are
    // stopped, so that their ending is not taken for a failure.
    std::thread([this] {
      opts_.shutdownPause();
      {
        std::lock_guard lock(mu_);
        shuttingDown_ = true;
      }
      listeners_.Stop();
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_all();
    }).detach();
  }

  // Keeps what a refused submission typed under a fresh one-use key: only
  // the page this server redirected to can refill the form, never an
  // address another site made up.
  std::string keep(Verdict::Typed typed) {
    std::string key = crypto::RandomKey();
    if (key.empty()) return key;
    std::lock_guard lock(keptMu_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(kept_, [&](const Kept& k) { return now - k.at > kKeptFor; });
    if (kept_.size() >= kMaxKeptSubmissions) kept_.erase(kept_.begin());
    kept_.push_back({key, now, std::move(typed)});
    return key;
  }

  // The form's values for its key, once: {"id", "req", "res"}, or 404.
  void typedHandler(httplib::Response& res, const httplib::Request& req) {
    const std::string key = req.get_param_value("key");
    std::optional<Verdict::Typed> typed;
    {
      std::lock_guard lock(keptMu_);
      const auto now = std::chrono::steady_clock::now();
      auto it = std::find_if(kept_.begin(), kept_.end(),
                             [&](const Kept& k) { return !key.empty() && k.key == key && now - k.at <= kKeptFor; });
      if (it != kept_.end()) {
        typed = std::move(it->typed);
        kept_.erase(it);
      }
    }
    res.set_header("Cache-Control", "no-store");
    if (!typed) {
      res.status = 404;
      res.set_content("{}", "application/json");
      return;
    }
    const nlohmann::json j = {{"id", typed->id}, {"req", typed->req}, {"res", typed->res}};
    res.status = 200;
    res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  }

  struct Kept {
    std::string key;
    std::chrono::steady_clock::time_point at;
    Verdict::Typed typed;
  };
  std::mutex keptMu_;
  std::vector<Kept> kept_;

  std::span<const assets::File> files_;
  Options opts_;
  common::LoopbackListeners listeners_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shuttingDown_ = false;  // the listeners' ending is expected
  bool stopped_ = false;       // and has happened
  Error listenFailure_;
  std::mutex submitMu_;
  bool created_ = false;
};

}  // namespace

Verdict JudgeSubmission(const Form& form, const CreateFunc& create) {
  Verdict v;
  // errorHTML's values: the step, the code for the page, the logged value
  // and the texts that come back to the form.
  // Beside the error code and its two texts, the location carries what was
  // typed ("id", "req", "res": the form refills every field) and a reason
  // word the page turns into one line for the user (clinic_id, missing,
  // not_folder, access, no_file, password, not_pkcs12, not_saved).
  auto fail = [&](int no, int errCode, std::string value, const std::string& clinicID, const std::string& folder,
                  Error err, std::string_view reason) {
    v.no = no;
    v.errCode = errCode;
    v.value = std::move(value);
    v.err = std::move(err);
    v.location = base::Sprintf("/html/init.html?errcode=%d&clinic_id=%s&folder=%s&reason=%s", errCode,
                               echoedInAddress(clinicID), echoedInAddress(folder), reason);
    v.typed = {echoed(form.clinicID), echoed(form.reqFolder), echoed(form.resFolder)};
    return v;
  };
  if (!std::regex_match(form.clinicID, clinicIDPattern())) return fail(1, 1, form.clinicID, "", "", {}, "clinic_id");
  // A folder that this user may not write is refused too: every answer and
  // request would fail there later.
  auto folderFailure = [](const std::string& folder, Error& e) { return common::FolderProblem(folder, e); };
  Error e;
  if (auto why = folderFailure(form.reqFolder, e); !why.empty()) {
    return fail(1, 2, form.reqFolder, form.clinicID, form.reqFolder, e, why);
  }
  if (auto why = folderFailure(form.resFolder, e); !why.empty()) {
    return fail(1, 3, form.resFolder, form.clinicID, form.resFolder, e, why);
  }
  if (!form.hasFile) {
    return fail(1, 4, "", form.clinicID, form.reqFolder, Error::Plain("FormError", "http: no such file"), "no_file");
  }
  // The upload is already in memory as a whole: no read can fail here.
  const std::string value = uploadName(form.fileName) + "/" + form.clinicID;
  std::string password = conf::DefaultPassword(std::stoll(form.clinicID));
  auto pem = crypto::DecodePKCS12(form.fileContent, password);
  crypto::Wipe(password);
  if (!pem) {
    // A PKCS#12 file that the default password does not open was made for
    // another clinic ID, or was not exported with the default password.
    return fail(3, 4, value, form.clinicID, form.reqFolder, pem.error(),
                crypto::IsPKCS12(form.fileContent) ? "password" : "not_pkcs12");
  }
  crypto::Wipe(*pem);
  if (Error createErr = (create ? create : CreateFunc(conf::Create))(std::stoll(form.clinicID), form.reqFolder,
                                                                     form.resFolder, form.fileContent)) {
    return fail(3, -1, value, form.clinicID, form.reqFolder, createErr, "not_saved");
  }
  v.created = true;
  v.location = "/html/initok.html";
  return v;
}

void TellSetUpAddress(const std::string& url) {
  log::WriteStderrLine("ブラウザで " + url + " を開いて初期設定をしてください (open " + url + " in a browser)");
}

Error Serve(std::span<const assets::File> files, Options opts) {
#if defined(__GLIBC__)
  // Bodies of up to 8 MiB on up to 64 connections at once: blocks that
  // large go back to the system when freed, instead of staying in the
  // allocator's pools (its threshold would otherwise grow with them).
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
#endif
  // Never destroyed: its listeners finish open connections after Serve has
  // returned, while the agent goes on. Kept in a list of its own.
  static std::mutex mu;
  static auto* servers = new std::vector<Server*>();
  auto* server = new Server(files, std::move(opts));
  {
    std::lock_guard lock(mu);
    servers->push_back(server);
  }
  return server->Serve();
}

void Run(std::span<const assets::File> files) {
  Options opts;
  // Whether or not a browser appears, the console says where the form is.
  opts.onListening = [](int) { TellSetUpAddress(kSetUpURL); };
  if (Error e = Serve(files, std::move(opts))) log::Fatal(e.Message());
}

void OpenBrowser(const std::string& url) {
  // The address is on the console already: an opener that fails later (no
  // browser configured) adds nothing.
  auto started = platform::OpenBrowser(url);
  if (!started) log::Fatal("Error opening browser: " + started.error().Message());
}

}  // namespace kelvora::web
