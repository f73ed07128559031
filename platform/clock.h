// The time seam: workers read the time and pause through a Clock, so tests
// can step them without waiting out real pauses.
#pragma once

#include <chrono>

namespace kelvora::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual void Pause(std::chrono::milliseconds d) = 0;
};

// The system clock and a real sleep.
Clock& RealClock();

}  // namespace kelvora::platform
