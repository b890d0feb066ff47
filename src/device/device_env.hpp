// What device control takes from the machine: the wall clock, a monotonic
// clock, the calling thread's random numbers, sleeping, environment
// variables, the roots of /proc and /sys and the GPU tool's path. Production
// code uses standard(); tests derive from DeviceEnv and override what they
// fix, so probes read fixture trees and random draws become predictable.
// Every member must be safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/utc_time.hpp"

namespace talq {

class DeviceEnv {
 public:
  virtual ~DeviceEnv() = default;

  static std::shared_ptr<const DeviceEnv> standard();

  virtual std::chrono::system_clock::time_point now() const;
  virtual std::chrono::steady_clock::time_point monotonic_now() const;
  virtual void sleep_for(std::chrono::nanoseconds duration) const;
  // A uniformly distributed value from a generator of the calling thread.
  virtual std::uint64_t random_u64() const;
  virtual std::optional<std::string> get_env(std::string_view name) const;
  virtual std::filesystem::path proc_root() const;  // "/proc"
  virtual std::filesystem::path sys_root() const;   // "/sys"
  // The GPU tool found on PATH (absolute entries only), or none.
  virtual std::optional<std::filesystem::path> gpu_tool_path() const;
};

// The wall clock as a UTC date-time.
UtcTime utc_now(const DeviceEnv& env);
// A uniform float in [0, 1) from the top 53 bits of one draw.
inline double random_unit(const DeviceEnv& env) { return static_cast<double>(env.random_u64() >> 11) * 0x1.0p-53; }

}  // namespace talq
