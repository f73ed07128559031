/*
 * Runs the checks once and uses that single report for the printed text, the support bundle and
 * the exit status.
 */
#include "main/check_command.h"

#include "base/format.h"
#include "main/bundle.h"
#include "main/check.h"
#include "platform/console.h"

namespace kelvora::shell {

int RunCheckCommand(const std::string& configPath, bool json, bool person, const std::string& bundle) {
  CheckOptions o;
  o.configPath = configPath;
  CheckReport r = RunCheck(o);
  // `json` wins when `person` is set too. Messages about the bundle go to standard error, which
  // keeps the JSON output parseable.
  platform::WriteStdout(base::HideUrlUserInfo(json ? r.Json() : person ? r.PersonText() : r.Text()));
  if (!bundle.empty()) {
    if (Error e = WriteSupportBundle(bundle, r)) {
      platform::WriteStderr(
          "サポート用の情報を保存できませんでした (the support bundle could not be written): " + e.Message() + "\n");
      return 1;
    }
    platform::WriteStderr("サポート用の情報を保存しました: " + bundle + " (support bundle written)\n");
  }
  return r.Failed() ? 1 : 0;
}

}  // namespace kelvora::shell
