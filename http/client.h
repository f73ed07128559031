// The service client of one worker: an HTTP/1.1 transport with the worker's
// TLS settings, whose connections are kept and reused by that worker's later
// requests.
//
// Kinds: a client with the clinic's certificate (chain and key, verified
// against the system's trusted roots), a client that skips verification of
// the server (no certificate), and the process-wide default (verifies the
// server, no certificate), used by workers without a client of their own.
// Trusted roots come from OpenSSL's default verify paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR. No proxy is ever taken from the
// environment. Key material stays in memory and is freed with the client.
//
// Perform is safe to call from several tasks at once; each call borrows one
// pooled connection handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "crypto/pkcs12.h"

namespace kelvora::http {

// Which redirects an exchange follows.
enum class Follow {
  // Only those that keep the request what it was (a service's): the same
  // scheme, host and port, at most 5, for a POST only 307 and 308. Any other
  // comes back as its own status.
  SameOrigin,
  // As a download client follows them (a download site behind a CDN or a
  // moved host): GET only, up to 10, to any host, never to another scheme
  // (https stays https, http stays http). A refused or 11th redirect fails
  // the exchange. What is downloaded is trusted for its signature, not for
  // where it came from.
  Download,
};

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string_view body;         // POST only; its length is sent in advance
  std::string contentType;       // POST only
  std::int64_t timeoutSec = 30;  // bounds the whole exchange, body included
  Follow follow = Follow::SameOrigin;
  std::uint64_t maxBody = 0;   // the answer's bound; 0: the deployment's
  long connectTimeoutSec = 0;  // 0: only the whole exchange's bound
  // The least progress that counts (bytes over seconds; 0: none): a slow
  // download fails rather than hold its caller for ever.
  long lowSpeedBytes = 0, lowSpeedSec = 0;
  // When set, the accepted body goes to `sink` piece by piece as it arrives
  // and is not kept in the answer (memory: a buffer, not the download). A
  // sink that answers false ends the exchange; the answer's bodyErr says so.
  std::function<bool(std::string_view)> sink;
  // Told the body's announced length (when the answer gives one) once the
  // answer is accepted, before any of the body.
  std::function<void(std::uint64_t)> announced;
};

struct Answer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string url;  // of the request that produced the answer (after redirects)
  Error bodyErr;    // the body could not be read whole
  // First value of a header, matched without regard to letter case.
  std::optional<std::string> Header(std::string_view name) const;
};

class ServiceClient {
 public:
  // A client presenting the identity's chain and key.
  static std::shared_ptr<ServiceClient> WithIdentity(std::shared_ptr<const crypto::Identity> id);
  static std::shared_ptr<ServiceClient> SkipVerification();
  // The default client, shared by every worker without one of its own.
  static ServiceClient& Default();

  bool HasClientCertificate() const;
  bool VerifiesServer() const;
  // The client certificate it presents, or null.
  std::shared_ptr<const crypto::Identity> ClientIdentity() const;

  // Connects to the URL's host and completes the TLS handshake as an
  // exchange would (server checked, client certificate presented), then
  // sends nothing: no request is made. A client certificate the service
  // refuses after the handshake (TLS 1.3) is seen within `settleMs`.
  Error Probe(const std::string& url, long timeoutSec, long settleMs = 1000);

  // One exchange. `accept` is asked with the status once the headers are in;
  // when it refuses, the body is not read. Fails only when the request could
  // not be made or sent (bad URL, name resolution, connection, TLS, time-out
  // before the headers); a failure while reading the body is bodyErr.
  Result<Answer> Perform(const Request& req, const std::function<bool(long)>& accept);

  // Counts for tests and benchmarks: connections the transport opened.
  long ConnectionsOpened() const;

  // Answers are bounded by the deployment's setting; tests lower it (0
  // restores it). Over the bound, the body is bodyErr.
  static void SetMaxAnswerBytesForTesting(std::uint64_t bytes);

  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  struct Impl;

 private:
  explicit ServiceClient(std::unique_ptr<Impl> impl);
  Result<Answer> performOnce(const Request& req, const std::function<bool(long)>& accept);
  std::unique_ptr<Impl> impl_;
};

// Checks that the system's trusted roots can be loaded.
Error CheckSystemRoots();

// Value form for log records: what the client does, never its key.
inline void AppendValue(std::string& out, const ServiceClient& c, base::Form form) {
  out += form == base::Form::Named ? "{ClientCertificate:" : "{";
  out += c.HasClientCertificate() ? "true" : "false";
  out += form == base::Form::Named ? " VerifyServer:" : " ";
  out += c.VerifiesServer() ? "true}" : "false}";
}

// The HTTP library's version text (libcurl and what it was built with).
std::string LibraryVersion();

}  // namespace kelvora::http
