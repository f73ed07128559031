// The first-run set-up server: plain HTTP on the loopback interface, port
// 12380, serving the embedded set-up pages and taking one form submission
// (clinic ID, the two OQS folders, the PKCS#12 certificate). A valid
// submission creates the configuration and the certificate container,
// answers with the confirmation page and shuts the server down 5 s later.
//
// Logging is not started while it runs: its records go to the standard-error
// log. Only requests that name this server in their Host header are served
// (so no other site's name can be pointed at it), and only those that carry
// no Origin or one of this server may submit, so a web page open in the
// clinic's browser cannot post a set-up of its own choosing. Paths are
// cleaned before they are looked up ("/html//x" and "/html/../html/x" are
// "/html/x"). A submission after the set-up was made is sent to the
// confirmation page without being judged again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "assets/assets.h"
#include "base/error.h"
#include "web/limits.h"

namespace kelvora::web {

inline constexpr int kPort = 12380;
// Refused submissions whose typed values are kept for the form to fetch
// once (by the one-use key of its redirect), and for how long.
inline constexpr std::size_t kMaxKeptSubmissions = 16;
inline constexpr std::chrono::minutes kKeptFor{10};

using CreateFunc = std::function<Error(std::int64_t clinicID, const std::string& reqFolder,
                                       const std::string& resFolder, std::string_view p12)>;

struct Options {
  int port = kPort;  // 0: any free port (tests)
  // Waits before the shutdown that follows a valid submission (5 s).
  std::function<void()> shutdownPause;
  CreateFunc create;                     // conf::Create when empty
  std::function<void(int)> onListening;  // told the port once the server listens
  // The connection deadlines (tests shorten them).
  std::chrono::milliseconds idleLimit{kIdleSeconds * 1000};
  std::chrono::milliseconds requestLimit{kRequestSeconds * 1000};
};

// Serves until a valid submission's shutdown has begun, then returns no
// error (open connections finish on their own). Gives the error when the
// server cannot listen, or when a listener fails later.
Error Serve(std::span<const assets::File> files, Options opts);

// The set-up form's address.
inline const std::string kSetUpURL = "http://localhost:" + std::to_string(kPort) + "/html/init.html";

// The start-up's form: serves on localhost:12380 and, once it listens, writes
// the form's address on standard error (whether or not a browser opens); a
// listening failure is a fatal stop with the error's text.
void Run(std::span<const assets::File> files);

// Opens the URL in the user's browser without waiting. An opener that
// cannot be started is a fatal stop; one that fails later says nothing more
// (the address is on standard error already).
void OpenBrowser(const std::string& url);

// "ブラウザで <url> を開いて... (open <url> in a browser)", one line on
// standard error.
void TellSetUpAddress(const std::string& url);

// One submission of the set-up form, as the browser sent it.
struct Form {
  std::string clinicID, reqFolder, resFolder;
  bool hasFile = false;  // the certificate field carried a file
  std::string fileName, fileContent;
};

// What the server answers: the redirect, and for a refused submission the
// step, the page's error code, the logged value and the error.
struct Verdict {
  bool created = false;
  // The redirect: for a refused submission the form's address with the
  // error code, its two texts and the reason word; what was typed goes
  // back only through the server's kept values (`typed`).
  std::string location;
  struct Typed {
    std::string id, req, res;  // each empty when longer than kMaxKeptValue
  } typed;
  int no = 0;
  int errCode = 0;
  std::string value;
  Error err;
};

// Checks a submission step by step (clinic ID, both folders, the
// certificate under the default password) and calls `create` (conf::Create
// when empty) for a valid one.
Verdict JudgeSubmission(const Form& form, const CreateFunc& create);

}  // namespace kelvora::web
