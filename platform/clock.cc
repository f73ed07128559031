/*
 * Backs Clock with the system's wall clock and real thread sleeps, through one stateless object
 * that all callers share.
 */
#include "platform/clock.h"

#include <thread>

namespace kelvora::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  void Pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void PauseUnlessWoken(std::chrono::milliseconds d,
                        const std::function<bool(std::chrono::milliseconds)>& wait) override {
    // The result of wait is dropped, so a caller cannot tell work from timeout.
    wait(d);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kelvora::platform
