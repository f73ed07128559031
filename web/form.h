// What the set-up and settings servers share: the pages' files, the form's
// values and the checks of an OQS folder and a certificate. Internal to web/.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
// The listener's bounds and socket options, as both servers use them.
void SetUpListener(BoundedServer& s, std::chrono::milliseconds idle, std::chrono::milliseconds whole);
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
