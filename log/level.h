// Record levels shared by the standard-error log and the loggers.
#pragma once

#include <string_view>

namespace kelvora::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

constexpr std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "WARN";
}

}  // namespace kelvora::log
