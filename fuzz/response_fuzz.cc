// Answer decoding and header-derived names: JSON arrays of texts, Base64,
// and file names built from X- header values never crash, and a name that
// is not refused never leads out of its folder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conf/config.h"
#include "platform/path.h"
#include "thread/response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  kelvora::conf::Thread t;
  t.Response.Folder = "/res";
  t.Response.FolderBak = "/bak";
  switch (data[0] % 3) {
    case 0:
      t.Response.Type = "json_array";
      (void)kelvora::thread::decodeContents(t, input);
      break;
    case 1:
      t.Response.Type = "json_array_base64";
      (void)kelvora::thread::decodeContents(t, input);
      (void)kelvora::thread::decodeBase64(input);
      break;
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
