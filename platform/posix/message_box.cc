/*
 * Shows a framed text on standard error and takes one line of standard input as the answer. The
 * block is built first; one mutex is then held from the writing until the answer is read, so boxes
 * from several threads take turns and a line answers the box just shown. Only a Confirm box can
 * give true.
 */
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <string>

#include "base/format.h"
#include "platform/console.h"
#include "platform/message_box.h"

namespace kelvora::platform {
namespace {

std::mutex& boxMutex() {
  static std::mutex mu;
  return mu;
}

// One line from standard input, read byte by byte so nothing after the
// line is taken from a later box. False at end of input with nothing read.
bool readLine(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

bool isYes(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  s = base::AsciiLower(s.substr(i));
  return s == "y" || s == "yes";
}

}  // namespace

bool ShowMessageBox(BoxKind kind, std::string_view caption, std::string_view text) {
  const char* label = kind == BoxKind::Error ? "ERROR" : kind == BoxKind::Info ? "INFO" : "QUESTION";
  std::string block = "\n+---- ";
  block += label;
  block += ": ";
  block += caption;
  block += "\n";
  std::size_t start = 0;
  // With <= an empty text still gets one row, and "a\n" (size 2) gets a second, empty one at start
  // 2; start 3 ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    block += "| ";
    block += text.substr(start, end - start);
    block += "\n";
    start = end + 1;
  }
  block += kind == BoxKind::Confirm ? "+---- answer y(es) or n(o), then Enter: " : "+---- press Enter to close: ";

  std::lock_guard lock(boxMutex());
  WriteStderr(block);
  std::string line;
  bool got = readLine(line);
  WriteStderr("\n");
  // End of input or a read error before any character counts as no.
  return kind == BoxKind::Confirm && got && isYes(line);
}

}  // namespace kelvora::platform
