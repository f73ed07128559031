// Key material leaves no copy behind in memory.
#pragma once

#include <openssl/crypto.h>

#include <string>

namespace kelvora::crypto {

// Overwrites a buffer that held key material so the bytes do not linger.
inline void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace kelvora::crypto
