// What the set-up and settings servers share: the pages' files, the form's
// values and the checks of an OQS folder and a certificate. Internal to web/.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "assets/assets.h"
#include "base/error.h"
#include "web/bounded_server.h"
#include "web/limits.h"

namespace kelvora::web::common {

// The Content-Type of a page's file by its name.
const char* ContentType(std::string_view path);
// A request path as the pages' files are named: "." and ".." resolved and
// repeated slashes joined, never above the root.
std::string CleanPath(std::string_view path);
// A form value, from a multipart part or a URL-encoded body.
std::string Value(const httplib::Request& req, const std::string& name);
// Serves the embedded file for the request's path, or 404.
void ServeFile(std::span<const assets::File> files, const httplib::Request& req, httplib::Response& res);
// Whether "host:port" names the server on `port` (a Host header, or an
// Origin without its scheme).
bool IsOwnAddress(std::string_view hostPort, int port);
// Where a request comes from, as both servers judge it: addressed to this
// server (its Host names it on `port`), and sent by a page of its own (no
// Origin, or an "http://" Origin naming it).
struct RequestSource {
  bool ownHost = false, ownOrigin = false;
};
RequestSource SourceOf(const httplib::Request& req, int port);
// The listener's bounds and socket options, as both servers use them.
void SetUpListener(BoundedServer& s, std::chrono::milliseconds idle, std::chrono::milliseconds whole);
// The local pages' listeners, as both servers have them: 127.0.0.1 and,
// where the machine has it, ::1 (a browser may take "localhost" for
// either), on one port, each set up by the same `setUp`.
class LoopbackListeners {
 public:
  LoopbackListeners() = default;
  LoopbackListeners(const LoopbackListeners&) = delete;
  LoopbackListeners& operator=(const LoopbackListeners&) = delete;
  ~LoopbackListeners();

  // Binds both (port 0: any free one) and gives the port; the IPv4 bind's
  // failure is the error, an IPv6 one that cannot be bound is left out.
  Result<int> Bind(int port, const std::function<void(BoundedServer&)>& setUp);
  // Listens on tasks of their own (bound sockets already listen: connections
  // wait until accepted); `ended(name, ok)` is told when a listener ends.
  void Listen(std::function<void(const std::string& name, bool ok)> ended);
  // Stops both listeners; then Join waits for their tasks, or Detach leaves
  // them to finish their open connections.
  void Stop();
  void Join();
  void Detach();

 private:
  BoundedServer v4_, v6_;
  bool haveV6_ = false;
  std::thread v4Task_, v6Task_;
};

// Before any body is read: a body without a Content-Length (chunked, or
// none) is answered 411. True when it was.
bool RefuseUnframedBody(const httplib::Request& req, httplib::Response& res);

// Why an OQS folder cannot be used (the page's reason word: control,
// relative, missing, not_folder, access), empty when it can; `e` gets the
// error. The folder's text is cleaned first (conf::CleanFolderText).
std::string_view FolderProblem(const std::string& folder, Error& e);

// Why a certificate cannot be used for the clinic (password, not_pkcs12,
// key, expired), empty when it can: it opens with the clinic's default
// password, its key belongs to it and it has not ended at `now` (seconds
// since 1970).
std::string_view CertificateProblem(std::int64_t clinicID, std::string_view p12, std::int64_t now, Error& e);

}  // namespace kelvora::web::common
