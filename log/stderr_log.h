// The standard-error log: usable at any time, before configuration and
// logging exist. Each line is "YYYY/MM/DD hh:mm:ss <text>\n" in local time,
// written with one write under a lock so lines of concurrent tasks never
// interleave. A line that cannot be written is lost silently.
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"
#include "log/attrs.h"
#include "log/level.h"

namespace kelvora::log {

void WriteStderrLine(std::string_view text);

// Writes the line and ends the process with status 1 at once: no clean-up,
// no destructors. On Windows, when the console window is the program's own
// (platform::ConsoleIsOwn), an error box shows the text first.
[[noreturn]] void FatalText(std::string_view text);
// The box of a fatal stop: a sentence for the clinic's staff (the tool could
// not start; call support or run `check`), then the detail for support.
inline constexpr std::string_view kFatalBoxLead =
    "ツールを起動できませんでした。サポート窓口に連絡するか、「kelvora-tools check」を実行して原因を確認してください。";
std::string FatalBoxText(std::string_view detail);

// Fatal stop: the operands' texts joined, with a blank between two adjacent
// operands only when neither is a text.
template <class... Args>
[[noreturn]] void Fatal(const Args&... args) {
  const base::FormatArg list[] = {base::MakeFormatArg(args)...};
  FatalText(base::JoinOperands(list, sizeof...(Args)));
}

// "LEVEL message key=value ..."; records below INFO are not written.
template <class... Attrs>
void Record(Level level, std::string_view msg, const Attrs&... attrs) {
  if (static_cast<int>(level) < static_cast<int>(Level::Info)) return;
  std::string text(LevelName(level));
  text += ' ';
  text += msg;
  AppendAttrs(text, attrs...);
  WriteStderrLine(text);
}

}  // namespace kelvora::log
