// Running the external tool that lists GPUs.
//
// The tool is outside input in all but name, so it is run the careful way
// (the Env looks it up in absolute entries of the search path only):
// accepted only as a regular executable file, started without a shell with a fixed argument
// list, standard input from /dev/null and standard error discarded, and held
// to a time limit and an output cap. A tool that overruns either is killed
// with its whole process group and reaped. Safe to call from any thread; no
// thread is started.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talq {

struct ToolLimits {
  std::chrono::milliseconds time_limit{10'000};
  // Bytes of standard output. A real GPU list is a line per GPU; every line
  // becomes a device record hundreds of times its size, so this stays small.
  std::size_t output_cap = 64 << 10;
};

// Runs `program` with `args` and the variables `environment` ("NAME=value"
// each) and returns what it wrote to standard output, whatever its exit
// status. Nullopt when it is not a regular executable file, cannot be
// started, runs past the time limit or writes more than the output cap.
std::optional<std::string> run_tool(const std::string& program, std::span<const std::string> args,
                                    const ToolLimits& limits, std::span<const std::string> environment);

}  // namespace talq
