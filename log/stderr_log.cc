#include "log/stderr_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "gui/msgbox.h"
#include "log/log.h"
#include "platform/console.h"
#include "platform/tray_icon.h"

namespace kelvora::log {
namespace {
std::mutex& stderrMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void WriteStderrLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  platform::LocalTime(now, tm);
  char prefix[80];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix;
  line += text;
  line += '\n';
  std::lock_guard lock(stderrMutex());
  platform::WriteStderr(line);
}

std::string FatalBoxText(std::string_view detail) { return std::string(kFatalBoxLead) + "\n\n" + std::string(detail); }

void FatalText(std::string_view text) {
  platform::RemoveTrayIcon();  // no icon outlives the program
  WriteStderrLine(text);
  // A console window of its own closes with the program: the box keeps the
  // reason on the screen until someone has read it.
  if (platform::ConsoleIsOwn()) {
    gui::ShowErrMsgBox(gui::kCaption, FatalBoxText(text));
  }
  Flush();
  std::_Exit(1);
}

}  // namespace kelvora::log
