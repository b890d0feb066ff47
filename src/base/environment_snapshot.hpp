// EnvironmentSnapshot: an Env whose environment() and get_env() answer from a
// copy of the process environment taken when it was made; clocks, randomness,
// threads and machine paths are the standard Env's.
//
// For work that runs without the Python interpreter lock. Python changes the
// process environment (os.environ → setenv, which may move the environ array
// and free the old one) while it holds that lock, so a walk over environ
// without the lock can read freed memory. Make the snapshot on the thread that
// holds the lock, then release it and hand the snapshot to the work. It never
// changes once made, so any thread may read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.hpp"

namespace talq {

class EnvironmentSnapshot final : public Env {
 public:
  // Copies the process environment now.
  EnvironmentSnapshot();

  std::optional<std::string> get_env(std::string_view name) const override;
  std::vector<std::pair<std::string, std::string>> environment() const override { return variables_; }

 private:
  std::vector<std::pair<std::string, std::string>> variables_;
};

}  // namespace talq
