#include "device/device_env.hpp"

#include <cstdlib>
#include <random>
#include <thread>

namespace talq {

UtcTime DeviceEnv::now() {
  return UtcTime::from_unix_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::int64_t DeviceEnv::monotonic_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint64_t DeviceEnv::random_u64() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator();
}

void DeviceEnv::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

std::filesystem::path DeviceEnv::proc_root() { return "/proc"; }

std::filesystem::path DeviceEnv::sys_root() { return "/sys"; }

std::optional<std::string> DeviceEnv::env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ToolLimits DeviceEnv::gpu_tool_limits() { return {}; }

std::shared_ptr<DeviceEnv> DeviceEnv::system() {
  static const std::shared_ptr<DeviceEnv> env = std::make_shared<DeviceEnv>();
  return env;
}

}  // namespace talq
