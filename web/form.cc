/*
 * Holds the steps a local page server takes around a form request: judging it by its headers,
 * finding the embedded file it asks for, and testing the folders and certificate it submits. The
 * two problem checks stop at the first test that fails, return a short reason word and leave the
 * detail in the caller's error. State between calls lives only in the listener pair, which goes
 * through Bind, Listen and Stop, then Join or Detach.
 */
#include "web/form.h"

#include <vector>

#include "base/format.h"
#include "conf/client_builder.h"
#include "crypto/container.h"
#include "crypto/pkcs12.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace kelvora::web::common {

const char* ContentType(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".js")) return "application/javascript";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

// "/a/b/../c//d" gives the parts a, b, then drops b for "..", adds c, skips the empty part and
// adds d: "/a/c/d". The parts are views into the argument, so they are joined before returning.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Running up to i == size() is valid: the last part is then empty and skipped, and i becomes
  // size() + 1, which ends the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// A multipart part wins over a parameter of the same name. A missing value comes back empty, just
// like one left blank.
std::string Value(const httplib::Request& req, const std::string& name) {
  if (req.has_file(name)) return req.get_file_value(name).content;
  return req.get_param_value(name);
}

void ServeFile(std::span<const assets::File> files, const httplib::Request& req, httplib::Response& res) {
  const std::string path = "assets" + CleanPath(req.path);
  for (const auto& f : files) {
    if (f.path == path) {
      res.status = 200;
      res.set_content(f.data.data(), f.data.size(), ContentType(path));
      return;
    }
  }
  res.status = 404;
  res.set_content("File not found\n", "text/plain; charset=utf-8");
}

bool IsOwnAddress(std::string_view hostPort, int port) {
  const std::string p = std::to_string(port);
  // The whole text must match, port included: for 8080, "localhost:8080" passes, while "localhost"
  // and "localhost:80801" do not.
  return hostPort == "localhost:" + p || hostPort == "127.0.0.1:" + p || hostPort == "[::1]:" + p;
}

RequestSource SourceOf(const httplib::Request& req, int port) {
  const std::string origin = req.get_header_value("Origin");
  return {IsOwnAddress(req.get_header_value("Host"), port),
          !req.has_header("Origin") || (origin.starts_with("http://") && IsOwnAddress(origin.substr(7), port))};
}

void SetUpListener(BoundedServer& s, std::chrono::milliseconds idle, std::chrono::milliseconds whole) {
  s.SetLimits(idle, whole);
  s.set_payload_max_length(kMaxRequestBody);
  s.new_task_queue = [] { return new httplib::ThreadPool(kConnectionTasks); };
  // Address reuse lets a restart bind through old connections' waiting
  // time, but never beside another listener: a second agent (or any other
  // program) on the port must make this one fail, not share the port.
  s.set_socket_options([](socket_t sock) { platform::SetListenerOptions(static_cast<platform::SocketId>(sock)); });
}

LoopbackListeners::~LoopbackListeners() {
  Stop();
  Join();
}

Result<int> LoopbackListeners::Bind(int port, const std::function<void(BoundedServer&)>& setUp) {
  // Comes before the bind because the library applies the socket options while it creates the
  // socket.
  setUp(v4_);
  if (port == 0) {
    port = v4_.bind_to_any_port("127.0.0.1");
    // The library gives up at the failed bind: its error is the last.
    if (port < 0) return std::unexpected(platform::LastSocketError("listen tcp", "127.0.0.1"));
  } else if (!v4_.bind_to_port("127.0.0.1", port)) {
    return std::unexpected(platform::LastSocketError("listen tcp", "127.0.0.1:" + std::to_string(port)));
  }
  setUp(v6_);
  v6_.set_address_family(AF_INET6);
  // Uses the port the IPv4 bind settled on, even when 0 was asked for. The flag keeps Listen from
  // starting a server that has no socket.
  haveV6_ = v6_.bind_to_port("::1", port);
  return port;
}

void LoopbackListeners::Listen(std::function<void(const std::string& name, bool ok)> ended) {
  // Each task holds its own copy of the callback and calls it from its own thread, so the callback
  // must do its own locking.
  v4Task_ = std::thread([this, ended] { ended("127.0.0.1", v4_.listen_after_bind()); });
  if (haveV6_) v6Task_ = std::thread([this, ended] { ended("[::1]", v6_.listen_after_bind()); });
}

void LoopbackListeners::Stop() {
  v4_.stop();
  v6_.stop();
}

void LoopbackListeners::Join() {
  if (v4Task_.joinable()) v4Task_.join();
  if (v6Task_.joinable()) v6Task_.join();
}

// The tasks still use this object afterwards, so it must outlive them; a later Join finds nothing
// to wait for.
void LoopbackListeners::Detach() {
  if (v4Task_.joinable()) v4Task_.detach();
  if (v6Task_.joinable()) v6Task_.detach();
}

bool RefuseUnframedBody(const httplib::Request& req, httplib::Response& res) {
  const bool hasBody = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE" ||
                       req.method == "PRI";
  // Even an empty POST needs "Content-Length: 0", and a Transfer-Encoding header is refused even
  // beside a length.
  if (!hasBody || (!req.has_header("Transfer-Encoding") && req.has_header("Content-Length"))) return false;
  res.status = 411;
  res.set_content("Length Required: the body must come with a Content-Length\n", "text/plain; charset=utf-8");
  return true;
}

std::string_view FolderProblem(const std::string& folder, Error& e) {
  if (folder.size() > kMaxKeptValue) {
    // Not looked up: the error would carry the whole value.
    e = Error::Plain("FormError", base::Sprintf("a folder name of %d bytes: longer than any folder's", folder.size()));
    return "missing";
  }
  // What the configuration's load refuses is refused here first, with its
  // own reason.
  if (const std::string problem = conf::FolderTextProblem(folder, e); !problem.empty()) {
    // The word is returned as a literal because a view of the local string would dangle.
    return problem == "control" ? "control" : "relative";
  }
  auto st = platform::StatPath(folder);
  // A lookup that fails is "access"; one that succeeds but finds nothing is "missing".
  if (!st) {
    e = st.error();
    return "access";
  }
  if (!st->exists) {
    e = platform::NotFoundError("stat", folder);
    return "missing";
  }
  if (!st->isDir) return "not_folder";
  // The assignment is intended: an error converts to true, and success leaves the caller's error
  // empty.
  if ((e = platform::CheckReadWrite(folder))) return "access";
  return {};
}

std::string_view CertificateProblem(std::int64_t clinicID, std::string_view p12, std::int64_t now, Error& e) {
  std::string password = conf::DefaultPassword(clinicID);
  auto pem = crypto::DecodePKCS12(p12, password);
  // Wiped before the result is looked at, so the early return leaves no password behind either.
  crypto::Wipe(password);
  if (!pem) {
    e = pem.error();
    return crypto::IsPKCS12(p12) ? "password" : "not_pkcs12";
  }
  auto id = crypto::ClientIdentity(*pem);
  crypto::Wipe(*pem);
  if (!id) {
    e = id.error();
    return "key";
  }
  const crypto::CertificateFacts facts = crypto::Describe(**id);
  if (!facts.keyMatches) {
    e = Error::Plain("CertError", "the private key does not belong to the certificate " + facts.subject);
    return "key";
  }
  // The end second itself counts as expired: with notAfter 1000, now 999 passes and 1000 does not.
  if (facts.notAfter <= now) {
    e = Error::Plain("CertError", "the certificate " + facts.subject + " ended on " + crypto::UtcDate(facts.notAfter));
    return "expired";
  }
  return {};
}

}  // namespace kelvora::web::common
