#include "log/logger.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/console.h"

namespace kelvora::log {
namespace {

// The text of the current second ("2024-11-05T09:15:30") and of its UTC
// offset ("+09:00" or "Z"), kept per thread and rebuilt whenever the second
// changes, so the time is never stale and the clock's broken-down form is
// computed at most once per second per thread.
struct SecondCache {
  std::time_t second = -1;
  char stamp[24] = {};
  char offset[8] = {};
  std::size_t stampLen = 0, offsetLen = 0;
};

const SecondCache& secondText(std::time_t s) {
  thread_local SecondCache c;
  if (c.second != s) {
    std::tm tm{};
    long off = platform::LocalTime(s, tm);
    int n = std::snprintf(c.stamp, sizeof c.stamp, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    c.stampLen = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (off == 0) {
      std::strcpy(c.offset, "Z");
      c.offsetLen = 1;
    } else {
      char sign = off < 0 ? '-' : '+';
      long a = off < 0 ? -off : off;
      n = std::snprintf(c.offset, sizeof c.offset, "%c%02ld:%02ld", sign, (a / 3600) % 100, (a / 60) % 60);
      c.offsetLen = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    c.second = s;
  }
  return c;
}

}  // namespace

void AppendRecordHead(std::string& out, std::chrono::system_clock::time_point t, Level level,
                      std::string_view msg) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int milli = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  const SecondCache& c = secondText(secs);
  out += "time=";
  out.append(c.stamp, c.stampLen);
  char frac[5] = {'.', static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
                  static_cast<char>('0' + milli % 10), 0};
  out.append(frac, 4);
  out.append(c.offset, c.offsetLen);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendText(out, msg);
}

}  // namespace kelvora::log
