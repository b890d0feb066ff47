/*
 * Implements DeviceEnv on the running machine. Time comes from the system and steady clocks,
 * sleeping blocks the calling thread, and random numbers come from a 64-bit Mersenne Twister kept
 * per thread. Environment variables are read with getenv, the /proc and /sys roots are fixed, and
 * the GPU tool is looked up on PATH. standard() shares one instance among all callers, and utc_now
 * turns any DeviceEnv's wall clock into a UtcTime.
 */
#include "device/device_env.hpp"

#include <cstdlib>
#include <random>
#include <thread>

#include "device/discovery/tool_runner.hpp"

namespace talq {

std::shared_ptr<const DeviceEnv> DeviceEnv::standard() {
  // A function-local static is initialised exactly once, even under concurrent first calls, and
  // every caller then shares that one instance.
  static const std::shared_ptr<const DeviceEnv> env = std::make_shared<const DeviceEnv>();
  return env;
}

std::chrono::system_clock::time_point DeviceEnv::now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point DeviceEnv::monotonic_now() const { return std::chrono::steady_clock::now(); }

void DeviceEnv::sleep_for(std::chrono::nanoseconds duration) const { std::this_thread::sleep_for(duration); }

std::uint64_t DeviceEnv::random_u64() const {
  // Each thread seeds its own generator once, on its first draw, from four random_device words
  // mixed by seed_seq. Draws therefore need no lock.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator();
}

std::optional<std::string> DeviceEnv::get_env(std::string_view name) const {
  // getenv's result is copied into a std::string at once, before any later environment call can
  // change it.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path DeviceEnv::proc_root() const { return "/proc"; }

std::filesystem::path DeviceEnv::sys_root() const { return "/sys"; }

std::optional<std::filesystem::path> DeviceEnv::gpu_tool_path() const {
  const std::optional<std::string> path = get_env("PATH");
  if (!path) return std::nullopt;
  // Without PATH, or when the tool is not found on it, the result is nullopt.
  auto found = find_on_search_path("nvidia-smi", *path);
  if (!found) return std::nullopt;
  return std::filesystem::path(*found);
}

UtcTime utc_now(const DeviceEnv& env) {
  // Nanoseconds since the epoch, as a count, for the wall clock of the given env.
  return UtcTime::from_unix_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(env.now().time_since_epoch()).count());
}

}  // namespace talq
