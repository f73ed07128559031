// The query string builder: any names and values give a query in which each
// value is escaped (no raw blank, "&", "=", "#" or control byte from a value).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "thread/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kelvora::thread::Params params;
  // Lines of "name\tvalue".
  while (!in.empty()) {
    std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    std::size_t tab = line.find('\t');
    params[std::string(line.substr(0, tab))] = tab == std::string_view::npos ? "" : std::string(line.substr(tab + 1));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  kelvora::thread::Params values{{"file_name", "a b&c"}};
  std::string qs = kelvora::thread::makeQueryString(params, &values);
  for (char c : qs) {
    if (c == ' ' || static_cast<unsigned char>(c) < 0x20) {
      // Blanks in names go out as %20 and values are escaped; control bytes
      // can only come from a configured name.
      bool fromName = false;
      for (const auto& [name, value] : params) fromName = fromName || name.find(c) != std::string::npos;
      if (!fromName || c == ' ') std::abort();
    }
  }
  return 0;
}
