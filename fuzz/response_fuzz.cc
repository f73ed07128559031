// Answer decoding and header-derived names: JSON arrays of texts, Base64,
// and file names built from X- header values never crash, a JSON array of
// texts reads as the reference parser (nlohmann) reads it, and a name that is
// not refused never leads out of its folder.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "conf/config.h"
#include "platform/path.h"
#include "thread/contents.h"
#include "thread/response.h"

namespace {
// The texts of a body as the response writer takes them, one at a time.
kelvora::Result<std::vector<std::string>> decodeContents(kelvora::thread::Contents::Type type,
                                                         const std::string& body) {
  auto contents = kelvora::thread::Contents::Decode(type, body);
  if (!contents) return std::unexpected(contents.error());
  std::vector<std::string> out;
  std::string scratch;
  for (std::size_t i = 0; i < contents->size(); ++i) out.emplace_back(contents->At(i, scratch));
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  kelvora::conf::Thread t;
  t.Response.Folder = "/res";
  t.Response.FolderBak = "/bak";
  switch (data[0] % 3) {
    case 0: {
      auto ours = decodeContents(kelvora::thread::Contents::Type::JsonArray, input);
      // A body the reference parser reads as null or an array of at most
      // 10,000 texts must give exactly those texts; any other body it
      // reads must fail here too.
      // nlohmann takes a NUL byte for the end of the input (and ignores
      // what follows); this reader refuses it: no comparison there.
      if (input.find('\0') != std::string::npos) break;
      auto ref = nlohmann::json::parse(input, nullptr, false);
      if (ref.is_discarded()) break;
      bool texts = ref.is_null() || (ref.is_array() && ref.size() <= 10000);
      if (ref.is_array()) {
        for (const auto& e : ref) texts = texts && e.is_string();
      }
      if (!texts) {
        if (ours) std::abort();
        break;
      }
      if (!ours || ours->size() != (ref.is_null() ? 0 : ref.size())) std::abort();
      for (std::size_t i = 0; i < ours->size(); ++i) {
        if ((*ours)[i] != ref[i].get_ref<const std::string&>()) std::abort();
      }
      break;
    }
    case 1: {
      (void)decodeContents(kelvora::thread::Contents::Type::JsonArrayBase64, input);
      std::string out;
      (void)kelvora::thread::DecodeBase64Into(input, &out);
      break;
    }
    default: {
      t.Response.File.Prefix = "R";
      t.Response.File.Infixs = std::vector<std::string>{"${X-N}", "${seq_no}"};
      t.Response.File.Ext = ".xml";
      kelvora::thread::HeaderValues vals{{"${X-N}", {input}}};
      auto name = kelvora::thread::makeResFileName(0, t, 1, vals);
      if (!name.err && kelvora::platform::DirName(name.path) != "/res") std::abort();
      break;
    }
  }
  return 0;
}
