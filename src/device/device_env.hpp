// What device control takes from the machine: the wall clock, a monotonic
// clock, the calling thread's random numbers, sleeping, the roots of /proc
// and /sys, the search path and the GPU tool's limits. Production code uses
// system(); tests derive from DeviceEnv and override what they fix, so
// probes read fixture trees and random draws become predictable.
// Implementations must be safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "device/discovery/tool_runner.hpp"
#include "device/utc_time.hpp"

namespace talq {

class DeviceEnv {
 public:
  virtual ~DeviceEnv() = default;

  virtual UtcTime now();
  virtual std::int64_t monotonic_nanos();
  // A uniformly distributed value from a generator of the calling thread.
  virtual std::uint64_t random_u64();
  virtual void sleep_for(std::chrono::nanoseconds duration);

  virtual std::filesystem::path proc_root();
  virtual std::filesystem::path sys_root();
  // An environment variable, or nullopt when it is not set.
  virtual std::optional<std::string> env_var(const char* name);
  virtual ToolLimits gpu_tool_limits();

  // A uniform float in [0, 1) from the top 53 bits of one draw.
  double random_unit() { return static_cast<double>(random_u64() >> 11) * 0x1.0p-53; }

  // The process-wide system environment.
  static std::shared_ptr<DeviceEnv> system();
};

}  // namespace talq
