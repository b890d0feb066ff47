// Env: everything the system takes from the platform that a test must be
// able to fix — the wall and monotonic clocks, random numbers, sleeping,
// thread start, name resolution, environment variables, the roots of /proc
// and /sys and the GPU tool's path. Components take a
// std::shared_ptr<const Env> (defaulting to Env::standard()) and read these
// through it instead of the platform.
//
// Production code always gets the standard Env; nothing in the process
// environment redirects it. Tests derive from Env (tests/cpp/support/
// fake_env.hpp) and override what they need. Every member must be safe to
// call from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace talq {

// One address a name resolved to, as socket() and connect() take it.
struct ResolvedAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide standard environment.
  static std::shared_ptr<const Env> standard();

  // --- Time -------------------------------------------------------------------
  virtual std::chrono::system_clock::time_point now() const;
  virtual std::chrono::steady_clock::time_point monotonic_now() const;
  virtual void sleep_for(std::chrono::nanoseconds duration) const;

  // --- Randomness -------------------------------------------------------------
  // Unpredictable bytes (the kernel's source, pooled per thread), fit for
  // ids; not a key generator.
  virtual void random_bytes(std::span<std::uint8_t> out) const;
  // A uniformly distributed value from a fast generator of the calling
  // thread, for sampling and jitter.
  virtual std::uint64_t random_u64() const;
  // out.size() such values at once, the same as that many random_u64 calls
  // (one look-up of the thread's generator instead of one per value). The
  // default draws from that generator, not through random_u64: an Env that
  // replaces random_u64 must replace this one as well.
  virtual void random_u64s(std::span<std::uint64_t> out) const;

  // --- Threads ----------------------------------------------------------------
  // Starts a thread running `body`; throws std::system_error like
  // std::thread when it cannot.
  virtual std::thread start_thread(std::function<void()> body) const;

  // --- Names ------------------------------------------------------------------
  // The TCP addresses of `host` (a name or a numeric address) and `port`, in
  // the system resolver's order (getaddrinfo), or its reason for failing
  // ("Name or service not known"). Blocks as long as the resolver takes: a
  // caller with a deadline runs it on a thread of its own (net::connect_tcp).
  virtual std::expected<std::vector<ResolvedAddress>, std::string> resolve_tcp(const std::string& host,
                                                                               std::uint16_t port) const;

  // --- Process environment ----------------------------------------------------
  virtual std::optional<std::string> get_env(std::string_view name) const;
  // Every variable as (name, value) in the environment's own order.
  virtual std::vector<std::pair<std::string, std::string>> environment() const;

  // --- Machine ----------------------------------------------------------------
  virtual std::filesystem::path proc_root() const;  // "/proc"
  virtual std::filesystem::path sys_root() const;   // "/sys"
  // The GPU tool ("nvidia-smi") found on PATH: the first regular executable
  // file of that name, looking in absolute entries only (an empty or
  // relative entry would mean the working directory); none when it is not
  // there.
  virtual std::optional<std::filesystem::path> gpu_tool_path() const;

  // --- Health checks ----------------------------------------------------------
  // How long one endpoint check may take to resolve and connect: 5 seconds.
  virtual std::chrono::nanoseconds health_check_timeout() const;
};

// Whether `path` names, through any links, a regular file this process may
// execute.
bool is_executable_file(const std::filesystem::path& path);

// Nanoseconds since the Unix epoch of the Env's wall clock; negative before it.
std::int64_t unix_nanos(const Env& env);

// The Env's wall clock in whole seconds, milliseconds or microseconds since
// the Unix epoch, truncated; 0 before it. For timestamps that cannot be
// negative; a caller that must tell a clock before the epoch apart reads
// TALQSystemTime::now (base/system_time.hpp) instead.
std::uint64_t unix_now_seconds(const Env& env);
std::uint64_t unix_now_millis(const Env& env);
std::uint64_t unix_now_micros(const Env& env);

}  // namespace talq
