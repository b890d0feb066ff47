// Waiting for something another thread does: eventually() polls a predicate
// until it holds or a generous deadline passes, and returns as soon as it
// holds. The deadline is a safety net for a broken build, never a timing
// assertion: on a loaded machine a thread may take seconds to be scheduled.
#pragma once

#include <chrono>
#include <thread>

namespace talq::testing {

inline constexpr std::chrono::milliseconds kEventuallyDeadline{10000};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kEventuallyDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace talq::testing
