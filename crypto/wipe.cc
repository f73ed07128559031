/*
 * Zeroes a string's bytes in place, leaving its length unchanged.
 */
#include "crypto/wipe.h"

#include <openssl/crypto.h>

namespace kelvora::crypto {

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace kelvora::crypto
