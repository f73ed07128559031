/*
 * Makes the two kinds of service client and wipes the PEM text, private key included, when one is
 * destroyed.
 */
#include "crypto/service_client.h"

#include "crypto/container.h"

namespace kelvora::crypto {

ServiceClient ServiceClient::WithCertificate(std::string pem) { return ServiceClient(std::move(pem), Verify::Server); }
ServiceClient ServiceClient::SkipVerification() { return ServiceClient({}, Verify::Skip); }
ServiceClient::~ServiceClient() { Wipe(pem_); }

}  // namespace kelvora::crypto
