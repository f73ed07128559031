// The time seam: workers read the time and pause through a Clock, so tests
// can step them without waiting out real pauses.
#pragma once

#include <chrono>
#include <functional>

namespace kelvora::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual void Pause(std::chrono::milliseconds d) = 0;
  // Time that only moves on, for measuring pauses (a clock set back does
  // not stretch them): the system's steady clock, or a test clock's own.
  virtual std::chrono::steady_clock::time_point Ticks() { return std::chrono::steady_clock::now(); }
  // Waits until `d` has passed or work has come, whichever is first. `wait`
  // blocks until work comes, for at most its argument, and says whether it
  // came. The real clock waits in `wait` itself; a test clock pauses as its
  // Pause does and then only asks wait(0).
  virtual void PauseUnlessWoken(std::chrono::milliseconds d,
                                const std::function<bool(std::chrono::milliseconds)>& wait) {
    Pause(d);
    wait(std::chrono::milliseconds(0));
  }
};

// The system clock and a real sleep.
Clock& RealClock();

}  // namespace kelvora::platform
