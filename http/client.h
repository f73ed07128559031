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

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string_view body;    // POST only; its length is sent in advance
  std::string contentType;  // POST only
  std::int64_t timeoutSec = 30;  // bounds the whole exchange, body included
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
inline void AppendValue(std::string& out, const ServiceClient& c, log::Form form) {
  out += form == log::Form::Named ? "{ClientCertificate:" : "{";
  out += c.HasClientCertificate() ? "true" : "false";
  out += form == log::Form::Named ? " VerifyServer:" : " ";
  out += c.VerifiesServer() ? "true}" : "false}";
}

}  // namespace kelvora::http
