// Key material leaves no copy behind in memory.
#pragma once

#include <string>

namespace kelvora::crypto {

// Overwrites a buffer that held key material so the bytes do not linger.
void Wipe(std::string& s);

}  // namespace kelvora::crypto
