// The service client of one worker: the HTTP transport that carries the
// worker's TLS settings (its client certificate, or no verification of the
// server when so configured). Built by the configuration load, used by the
// worker that owns the thread record.
#pragma once

#include <string>

#include "log/format.h"

namespace kelvora::crypto {

class ServiceClient {
 public:
  enum class Verify { Server, Skip };

  // A client that presents the certificate chain and key in `pem` (already
  // checked by the load) and verifies the server against the system roots.
  static ServiceClient WithCertificate(std::string pem);
  // A client without a certificate that does not verify the server.
  static ServiceClient SkipVerification();

  bool HasClientCertificate() const { return !pem_.empty(); }
  bool VerifiesServer() const { return verify_ == Verify::Server; }
  // Certificate chain and private key in PEM text, for the transport only.
  const std::string& PemText() const { return pem_; }

  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;
  ServiceClient(ServiceClient&&) = default;
  ServiceClient& operator=(ServiceClient&&) = default;
  ~ServiceClient();

 private:
  ServiceClient(std::string pem, Verify v) : pem_(std::move(pem)), verify_(v) {}
  std::string pem_;
  Verify verify_;
};

// Value form for log records: what the client does, never its key.
inline void AppendValue(std::string& out, const ServiceClient& c, log::Form form) {
  out += form == log::Form::Named ? "{ClientCertificate:" : "{";
  out += c.HasClientCertificate() ? "true" : "false";
  out += form == log::Form::Named ? " VerifyServer:" : " ";
  out += c.VerifiesServer() ? "true}" : "false}";
}

}  // namespace kelvora::crypto
