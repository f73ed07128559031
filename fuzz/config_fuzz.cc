// The configuration reader: whatever the text, parsing never crashes, and a
// record that was read is written and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conf/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kelvora::conf::Config first;
  if (kelvora::conf::parseConfig(text, first)) return 0;
  const std::string written = kelvora::conf::marshalConfig(first);
  kelvora::conf::Config second;
  if (kelvora::Error e = kelvora::conf::parseConfig(written, second)) std::abort();  // our own output must read
  if (kelvora::conf::marshalConfig(second) != written) std::abort();                 // and give the same record
  return 0;
}
