#include "conf/config.h"
#include "platform/fs.h"

namespace kelvora::conf {

bool migrate(Config& c) {
  bool changed = false;
  auto fix = [&](std::string& prefix) {
    if (!prefix.empty() && prefix.back() != 'M') {
      prefix += 'M';
      changed = true;
    }
  };
  if (!c.Threads) return false;
  for (const auto& t : *c.Threads) {
    if (t->Request.File.Infos) {
      for (FileInfo& info : *t->Request.File.Infos) fix(info.Prefix);
    }
    fix(t->Response.File.Prefix);
  }
  return changed;
}

Error save(const Config& c) {
  auto exec = execPath();
  if (!exec) return exec.error();
  return platform::WriteFile(defaultConfigPath(*exec), marshalConfig(c), 0777);
}

}  // namespace kelvora::conf
