// The shared FakeEnv with what device tests need besides: random draws that
// fall back to a fixed-seed generator once the queued ones run out (so long
// runs are deterministic without scripting every draw), recorded sleeps with
// a hook, a monotonic clock that can step on each reading, and the wall
// clock as a UTC date-time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "base/system_time.hpp"
#include "fake_env.hpp"

namespace talq::testing {

class FakeDeviceEnv : public FakeEnv {
 public:
  FakeDeviceEnv() {
    set_utc({1'740'830'400, 0});  // 2025-03-01T12:00:00Z
    seed_draws(20250301);
  }

  void sleep_for(std::chrono::nanoseconds duration) const override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    FakeEnv::sleep_for(duration);
    if (on_sleep) on_sleep();
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  std::chrono::steady_clock::time_point monotonic_now() const override {
    std::lock_guard lock(mutex_);
    monotonic_ += monotonic_step;
    return std::chrono::steady_clock::time_point(monotonic_);
  }

  TALQSystemTime utc() const { return TALQSystemTime::now(*this); }
  // Whole milliseconds only, as the shared fake keeps them.
  void set_utc(TALQSystemTime time) { set_wall_millis(time.secs * 1000 + time.nanos / 1'000'000); }
  void advance(std::chrono::milliseconds by) { advance_wall_millis(by.count()); }

  std::chrono::nanoseconds monotonic_step{0};
  std::function<void()> on_sleep;  // runs after each recorded sleep

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
  mutable std::chrono::nanoseconds monotonic_{0};
};

}  // namespace talq::testing
