// The system probe: what the Linux machine offers, read from /proc/cpuinfo,
// /proc/meminfo, the `size` files under /sys/block, the `speed` files under
// /sys/class/net and the output of the GPU tool. It builds one device record
// per thing found, with a name that encodes what was found, a fixed location
// text and its capabilities, in the order CPU, GPUs, memory, block devices,
// network interfaces. It registers nothing itself: the controller does.
//
// Only an unreadable /proc/cpuinfo fails the probe; every other missing or
// malformed source skips its category or entry. Blocking reads and one
// child process; no lock, no thread; any thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "device/record.hpp"
#include "base/env.hpp"
#include "device/discovery/tool_runner.hpp"

namespace talq {

inline const std::array<std::string, 2> kGpuToolArgs = {"--query-gpu=name,memory.total", "--format=csv,noheader"};

inline constexpr std::string_view kCpuLocation = "System Hardware";
inline constexpr std::string_view kGpuLocation = "NVIDIA GPU";
inline constexpr std::string_view kMemoryLocation = "System Memory";
inline constexpr std::string_view kStorageLocation = "System Storage";
inline constexpr std::string_view kNetworkLocation = "System Network";

struct ProbeSources {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  // Runs the GPU tool with the given arguments: its standard output, or
  // nullopt when it could not be run to its end.
  std::function<std::optional<std::string>(std::span<const std::string>)> run_gpu_tool;

  // The environment's roots and GPU tool, run within `limits` with a copy of
  // the environment's variables. The tool's path and the variables are read
  // here, once: whatever guards the process environment need only be held
  // for this call, and the probe may run later on any thread.
  static ProbeSources from_env(const Env& env, ToolLimits limits = {});
};

struct ProbedDevice {
  TALQDevice device;  // status Unknown; the controller marks it at registration
  std::string_view location;
};

// Fails only with DeviceError("Failed to read cpuinfo: {reason}").
TALQResult<std::vector<ProbedDevice>> probe_system(const ProbeSources& sources, TALQSystemTime now);

}  // namespace talq
