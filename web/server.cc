#include "web/server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "conf/config.h"
#include "crypto/container.h"
#include "crypto/pkcs12.h"
#include "log/stderr_log.h"
#include "platform/browser.h"
#include "platform/file.h"
#include "platform/path.h"

namespace kelvora::web {
namespace {

// Compiled once: exactly five ASCII digits, nothing around them.
const std::regex& clinicIDPattern() {
  static const std::regex re("^[0-9]{5}$");
  return re;
}

const char* contentType(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".js")) return "application/javascript";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

// A form value, from a multipart part or a URL-encoded body.
std::string formValue(const httplib::Request& req, const std::string& name) {
  if (req.has_file(name)) return req.get_file_value(name).content;
  return req.get_param_value(name);
}

// The base name of an uploaded file's name as the browser sent it: only a
// logged value, never a path.
std::string uploadName(const std::string& sent) {
  std::size_t cut = sent.find_last_of("/\\");
  return cut == std::string::npos ? sent : sent.substr(cut + 1);
}

// The folder check of the form: the examination error, or no error with
// `isDir` false when the path exists but is no folder.
Error examineFolder(const std::string& path, bool& isDir) {
  isDir = false;
  auto st = platform::StatPath(path);
  if (!st) return st.error();
  if (!st->exists) return Error::Plain("SystemError", "stat " + path + ": no such file or directory");
  isDir = st->isDir;
  return {};
}

class Server {
 public:
  Server(std::span<const assets::File> files, Options opts) : files_(files), opts_(std::move(opts)) {
    if (!opts_.create) opts_.create = conf::Create;
    if (!opts_.shutdownPause) opts_.shutdownPause = [] { std::this_thread::sleep_for(std::chrono::seconds(5)); };
  }

  Error Serve() {
    setUp(v4_);
    int port = opts_.port;
    if (port == 0) {
      port = v4_.bind_to_any_port("127.0.0.1");
      if (port < 0) return Error::Plain("SystemError", "listen tcp 127.0.0.1: cannot bind");
    } else if (!v4_.bind_to_port("127.0.0.1", port)) {
      return Error::Plain("SystemError", "listen tcp 127.0.0.1:" + std::to_string(port) +
                                             ": bind: address already in use or not permitted");
    }
    port_ = port;
    // IPv6 loopback where the machine has it; "localhost" may resolve there.
    setUp(v6_);
    v6_.set_address_family(AF_INET6);
    bool haveV6 = v6_.bind_to_port("::1", port);

    std::thread v4Task([this] { v4_.listen_after_bind(); });
    std::thread v6Task;
    if (haveV6) v6Task = std::thread([this] { v6_.listen_after_bind(); });
    // Bound sockets already listen: connections wait until accepted.
    if (opts_.onListening) opts_.onListening(port);

    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return shuttingDown_; });
    }
    // The shutdown has begun: the start-up goes on while the listeners
    // finish their open connections.
    v4Task.detach();
    if (v6Task.joinable()) v6Task.detach();
    return {};
  }

 private:
  void setUp(httplib::Server& s) {
    s.set_payload_max_length(kMaxRequestBody);
    // Address reuse lets a restart bind through old connections' waiting
    // time, but never beside another listener: a second agent (or any other
    // program) on the port must make this one fail, not share the port.
    s.set_socket_options([](socket_t sock) {
      int yes = 1;
#ifdef _WIN32
      setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    });
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST" && req.path == "/init" && !fromThisServer(req)) {
        log::Record(log::Level::Error, "init", "refused", "foreign request", "host", req.get_header_value("Host"),
                    "origin", req.get_header_value("Origin"));
        res.status = 403;
        res.set_content("Forbidden: the set-up form can only be sent from this computer's set-up page\n",
                        "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Post("/init", [this](const httplib::Request& req, httplib::Response& res) { postInitHandler(res, req); });
    auto files = [this](const httplib::Request& req, httplib::Response& res) { handler(res, req); };
    // Every method, every other path.
    s.Get(".*", files);
    s.Post(".*", files);
    s.Put(".*", files);
    s.Delete(".*", files);
    s.Patch(".*", files);
    s.Options(".*", files);
  }

  bool fromThisServer(const httplib::Request& req) const {
    const std::string port = std::to_string(port_);
    const std::string hosts[] = {"localhost:" + port, "127.0.0.1:" + port, "[::1]:" + port};
    const std::string host = req.get_header_value("Host");
    bool hostOk = false;
    for (const auto& h : hosts) hostOk = hostOk || host == h;
    if (!hostOk) return false;
    if (!req.has_header("Origin")) return true;
    const std::string origin = req.get_header_value("Origin");
    for (const auto& h : hosts) {
      if (origin == "http://" + h) return true;
    }
    return false;
  }

  void handler(httplib::Response& res, const httplib::Request& req) {
    const std::string path = "assets" + req.path;
    for (const auto& f : files_) {
      if (f.path == path) {
        res.status = 200;
        res.set_content(f.data.data(), f.data.size(), contentType(path));
        return;
      }
    }
    res.status = 404;
    res.set_content("File not found\n", "text/plain; charset=utf-8");
  }

  void postInitHandler(httplib::Response& res, const httplib::Request& req) {
    Form form;
    form.clinicID = formValue(req, "clinic_id");
    form.reqFolder = formValue(req, "req_folder");
    form.resFolder = formValue(req, "res_folder");
    if (req.has_file("p12file")) {
      const httplib::MultipartFormData& file = req.get_file_value("p12file");
      // A file field sent without a file arrives with an empty file name.
      form.hasFile = !file.filename.empty();
      form.fileName = file.filename;
      form.fileContent = file.content;
    }
    Verdict v = JudgeSubmission(form, opts_.create);
    res.status = 303;
    res.set_header("Location", v.location);
    if (!v.created) {
      log::Record(log::Level::Error, "init", "no", v.no, "errCode", v.errCode, "value", v.value, "err", v.err);
      return;
    }
    // The confirmation page and its files are fetched in the meantime.
    std::thread([this] {
      opts_.shutdownPause();
      v4_.stop();
      v6_.stop();
      std::lock_guard lock(mu_);
      shuttingDown_ = true;
      cv_.notify_all();
    }).detach();
  }

  std::span<const assets::File> files_;
  Options opts_;
  httplib::Server v4_, v6_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shuttingDown_ = false;
};

}  // namespace

Verdict JudgeSubmission(const Form& form, const CreateFunc& create) {
  Verdict v;
  // errorHTML's values: the step, the code for the page, the logged value
  // and the texts that come back to the form.
  auto fail = [&](int no, int errCode, std::string value, const std::string& clinicID, const std::string& folder,
                  Error err) {
    v.no = no;
    v.errCode = errCode;
    v.value = std::move(value);
    v.err = std::move(err);
    v.location = log::Sprintf("/html/init.html?errcode=%d&clinic_id=%s&folder=%s", errCode, QueryEscape(clinicID),
                              QueryEscape(folder));
    return v;
  };
  if (!std::regex_match(form.clinicID, clinicIDPattern())) return fail(1, 1, form.clinicID, "", "", {});
  bool isDir = false;
  if (Error e = examineFolder(form.reqFolder, isDir); e || !isDir) {
    return fail(1, 2, form.reqFolder, form.clinicID, form.reqFolder, e);
  }
  if (Error e = examineFolder(form.resFolder, isDir); e || !isDir) {
    return fail(1, 3, form.resFolder, form.clinicID, form.resFolder, e);
  }
  if (!form.hasFile) {
    return fail(1, 4, "", form.clinicID, form.reqFolder, Error::Plain("FormError", "http: no such file"));
  }
  // The upload is already in memory as a whole: no read can fail here.
  const std::string value = uploadName(form.fileName) + "/" + form.clinicID;
  std::string password = std::string(deploy::kDefaultPasswordPrefix) + form.clinicID;
  auto pem = crypto::DecodePKCS12(form.fileContent, password);
  crypto::Wipe(password);
  if (!pem) return fail(3, 4, value, form.clinicID, form.reqFolder, pem.error());
  crypto::Wipe(*pem);
  if (Error e = (create ? create : CreateFunc(conf::Create))(std::stoll(form.clinicID), form.reqFolder,
                                                               form.resFolder, form.fileContent)) {
    return fail(3, -1, value, form.clinicID, form.reqFolder, e);
  }
  v.created = true;
  v.location = "/html/initok.html";
  return v;
}

std::string QueryEscape(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Error Serve(std::span<const assets::File> files, Options opts) {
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
  if (Error e = Serve(files, Options{})) log::Fatal(e.Message());
}

void OpenBrowser(const std::string& url) {
  // Where no browser can be opened, the user can still type the address.
  auto tellUser = [url] { log::WriteStderrLine("open " + url + " in a browser"); };
  auto started = platform::OpenBrowser(url, tellUser);
  if (!started) log::Fatal("Error opening browser: " + started.error().Message());
  if (*started == platform::BrowserStart::NoOpener) tellUser();
}

}  // namespace kelvora::web
