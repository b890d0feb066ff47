/*
 * Fills one vector by running five category probes in a fixed sequence from probe_system, each
 * appending to the same vector passed by reference. Only the CPU probe returns a result, and a CPU
 * failure returns before any other probe runs. The other probes return nothing and simply add no
 * device when a source is missing or malformed. The two directory-based probes share
 * probe_entries, which lists a directory, reads one file per entry and hands the trimmed text to a
 * per-category lambda. from_env copies the GPU tool's path and the environment variables into a
 * closure, so the probe itself never reads the process environment.
 */
#include "device/discovery/system_probe.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "device/discovery/probe_text.hpp"
#include "device/discovery/tool_runner.hpp"

namespace talq {
namespace {

// MemTotal is divided as KiB, so 16384000 gives 15.625.
constexpr double kKibPerGib = 1048576.0;
constexpr double kMibPerGib = 1024.0;
constexpr double kBytesPerGib = 1073741824.0;

// NaN fails every comparison and lands in the first branch, large values clamp to the maximum, and
// the rest truncate toward zero.
std::uint32_t saturating_u32(double value) {
  if (!(value > 0)) return 0;  // negative or NaN
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Whatever capabilities create filled in are replaced as a whole, so each probe sets only the
// fields it knows.
TALQDevice make_device(std::string name, TALQDeviceType type, TALQDeviceCapabilities capabilities, TALQSystemTime now) {
  TALQDevice device = TALQDevice::create(std::move(name), type, now);
  device.capabilities = std::move(capabilities);
  return device;
}

TALQResult<> probe_cpu(const ProbeSources& sources, TALQSystemTime now, std::vector<ProbedDevice>& out) {
  auto text = read_text_file(sources.proc_root + "/cpuinfo");
  if (!text) return fail(TALQError::DeviceError("Failed to read cpuinfo: " + text.error()));
  std::int32_t threads = 0;
  std::uint64_t cores = 0;
  for (const std::string_view line : split_lines(*text)) {
    // Both prefixes are 10 bytes including the tab, so shorter lines cannot match either one.
    if (line.size() < 10) continue;
    if (line.starts_with("processor\t")) {
      // Saturates instead of overflowing the signed counter.
      if (threads < std::numeric_limits<std::int32_t>::max()) ++threads;
    } else if (line.starts_with("cpu cores\t")) {
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      // Drops anything after a second colon, so "cpu cores\t: 8 : x" still yields 8 once trimmed.
      value = value.substr(0, value.find(':'));
      // An unparsable value leaves cores as it was, and the last parsable line wins.
      if (auto parsed = parse_unsigned(trim(value))) cores = *parsed;
    }
  }
  // No processor line means success with no CPU device, not an error.
  if (threads <= 0) return {};
  TALQDeviceCapabilities capabilities;
  // Cores stays 0 without a cpu cores line, giving a name like "CPU-0-cores-4-threads".
  capabilities.compute_units = cores;
  capabilities.memory_gb = 0.0;
  out.push_back({make_device(fmt::format("CPU-{}-cores-{}-threads", cores, threads), TALQDeviceType::CPU,
                             std::move(capabilities), now),
                 kCpuLocation});
  return {};
}

void probe_gpus(const ProbeSources& sources, TALQSystemTime now, std::vector<ProbedDevice>& out) {
  // With no tool configured, or a tool that did not run to its end, no GPU devices are added.
  if (!sources.run_gpu_tool) return;
  const std::optional<std::string> output = sources.run_gpu_tool(kGpuToolArgs);
  if (!output) return;
  const std::string text = utf8_lossy(*output);
  std::uint64_t n = 0;
  for (const std::string_view line : split_lines(text)) {
    // Counts every line, including lines skipped for lacking a comma, so the numbers follow line
    // positions in the output.
    ++n;
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, comma));
    std::string_view second = line.substr(comma + 1);
    second = trim(second.substr(0, second.find(',')));
    std::string memory;
    // Removes every " MiB", so "24576 MiB" becomes "24576", which is 24 GiB after dividing by
    // 1024.
    for (std::size_t i = 0; i < second.size();) {
      if (second.substr(i).starts_with(" MiB")) {
        i += 4;
      } else {
        memory += second[i++];
      }
    }
    TALQDeviceCapabilities capabilities;
    capabilities.compute_units = 1000;
    const std::optional<double> mib = parse_float(memory);
    // Unparsable memory text gives 0 GiB, but the device is still added.
    capabilities.memory_gb = mib ? *mib / kMibPerGib : 0.0;
    out.push_back({make_device(fmt::format("GPU-{}-{}", n, name), TALQDeviceType::GPU, std::move(capabilities), now),
                   kGpuLocation});
  }
}

void probe_memory(const ProbeSources& sources, TALQSystemTime now, std::vector<ProbedDevice>& out) {
  auto text = read_text_file(sources.proc_root + "/meminfo");
  if (!text) return;
  for (const std::string_view line : split_lines(*text)) {
    if (!line.starts_with("MemTotal:")) continue;
    // "MemTotal:  16384000 kB" splits into three fields, and the number is the second.
    const std::vector<std::string_view> fields = split_whitespace(line);
    if (fields.size() < 2) continue;
    const std::optional<double> kb = parse_float(fields[1]);
    if (!kb) continue;
    const double gb = *kb / kKibPerGib;
    TALQDeviceCapabilities capabilities;
    capabilities.memory_gb = gb;
    capabilities.bandwidth_gbps = 25.6;
    // The name uses the rounded value: 15.625 becomes "Memory-16GB-total".
    out.push_back({make_device(fmt::format("Memory-{}GB-total", saturating_u32(std::round(gb))), TALQDeviceType::Memory,
                               std::move(capabilities), now),
                   kMemoryLocation});
    // Only the first parsable MemTotal line counts; a malformed one lets later lines try.
    return;
  }
}

// Walks the entries of `directory` in listing order, numbering each from 1
// (skipped entries use up their number), and hands `build` the number, the
// entry's name and the trimmed text of its file `file` for every entry that
// is readable and not refused by `skip`.
template <typename Skip, typename Build>
void probe_entries(const std::string& directory, const char* file, Skip skip, Build build) {
  const auto entries = list_directory(directory);
  if (!entries) return;
  std::uint64_t n = 0;
  for (const DirEntry& entry : *entries) {
    ++n;
    if (!entry.ok) continue;
    // skip and build see the lossily decoded name, while the file path keeps the raw bytes.
    const std::string name = utf8_lossy(entry.name);
    if (skip(name)) continue;
    auto text = read_text_file(entry.path + "/" + file);
    if (!text) continue;
    build(n, name, trim(*text));
  }
}

void probe_storage(const ProbeSources& sources, TALQSystemTime now, std::vector<ProbedDevice>& out) {
  probe_entries(
      sources.sys_root + "/block", "size",
      [](const std::string& name) { return name.starts_with("loop") || name.starts_with("ram"); },
      [&](std::uint64_t n, const std::string& name, std::string_view size) {
        // Anything other than plain digits, after trimming, skips the entry.
        const std::optional<std::uint64_t> sectors = parse_unsigned(size);
        if (!sectors) return;
        // In floating point, so a count beyond 2^55 sectors cannot wrap
        // around; below that this equals the 64-bit byte count divided.
        TALQDeviceCapabilities capabilities;
        // Example: 1953525168 sectors times 512 is 1000204886016 bytes, about 931.5 GiB.
        capabilities.storage_gb = static_cast<double>(*sectors) * 512.0 / kBytesPerGib;
        capabilities.bandwidth_gbps = 6.0;
        out.push_back(
            {make_device(fmt::format("Storage-{}-{}", n, name), TALQDeviceType::Storage, std::move(capabilities), now),
             kStorageLocation});
      });
}

void probe_network(const ProbeSources& sources, TALQSystemTime now, std::vector<ProbedDevice>& out) {
  probe_entries(
      sources.sys_root + "/class/net", "speed", [](const std::string& name) { return name == "lo"; },
      [&](std::uint64_t n, const std::string& name, std::string_view text) {
        const std::optional<double> speed = parse_float(text);
        if (!speed) return;
        TALQDeviceCapabilities capabilities;
        // The speed text is divided by 1000, so 1000 becomes 1.0 Gbps.
        capabilities.bandwidth_gbps = *speed / 1000.0;
        out.push_back(
            {make_device(fmt::format("Network-{}-{}", n, name), TALQDeviceType::Network, std::move(capabilities), now),
             kNetworkLocation});
      });
}

}  // namespace

ProbeSources ProbeSources::from_env(const Env& env, ToolLimits limits) {
  ProbeSources sources;
  sources.proc_root = env.proc_root().string();
  sources.sys_root = env.sys_root().string();
  const std::optional<std::filesystem::path> program = env.gpu_tool_path();
  // Without a tool path, run_gpu_tool stays empty and probe_gpus adds nothing.
  if (!program) return sources;
  std::vector<std::string> environment;
  for (const auto& [name, value] : env.environment()) environment.push_back(name + "=" + value);
  // The closure owns copies of the path, the variables and the limits, so the sources stay usable
  // after env is gone.
  sources.run_gpu_tool = [program = program->string(), environment = std::move(environment),
                          limits](std::span<const std::string> args) {
    return run_tool(program, args, limits, environment);
  };
  return sources;
}

TALQResult<std::vector<ProbedDevice>> probe_system(const ProbeSources& sources, TALQSystemTime now) {
  std::vector<ProbedDevice> found;
  // Only the CPU probe can fail the whole call, and the devices gathered so far are discarded.
  if (auto cpu = probe_cpu(sources, now, found); !cpu) return fail(cpu.error());
  probe_gpus(sources, now, found);
  probe_memory(sources, now, found);
  probe_storage(sources, now, found);
  probe_network(sources, now, found);
  return found;
}

}  // namespace talq
