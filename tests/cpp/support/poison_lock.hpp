// Poisons a lock the way a failing writer does: an exception leaves the
// scope that holds the write guard.
#pragma once

#include <stdexcept>

#include "base/lock.hpp"

namespace talq::testing {

template <typename T>
void poison(PoisonableRwLock<T>& lock) {
  try {
    auto guard = lock.write_safe("poison");
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {}
}

}  // namespace talq::testing
