// An Env whose clocks, random numbers, threads, resolver, variables and machine
// roots a test sets by hand. Shared with the component under test through a
// std::shared_ptr; every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include "base/env.hpp"

namespace talq::testing {

class FakeEnv : public Env {
 public:
  // --- Time: both clocks stand still unless a step is set or a test moves
  // them; sleeping moves the monotonic clock instead of waiting.
  std::chrono::system_clock::time_point now() const override {
    const std::int64_t step = wall_step_nanos_.load();
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(wall_nanos_.fetch_add(step) + step));
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_nanos_.load()));
  }
  void sleep_for(std::chrono::nanoseconds duration) const override { mono_nanos_.fetch_add(duration.count()); }

  void set_wall_millis(std::int64_t millis) { wall_nanos_.store(millis * 1'000'000); }
  void set_wall_nanos(std::int64_t nanos) { wall_nanos_.store(nanos); }
  void advance_wall_millis(std::int64_t millis) { wall_nanos_.fetch_add(millis * 1'000'000); }
  // Each reading of the wall clock first moves it on by `nanos`.
  void set_wall_step_nanos(std::int64_t nanos) { wall_step_nanos_.store(nanos); }
  void advance_monotonic(std::chrono::nanoseconds duration) { mono_nanos_.fetch_add(duration.count()); }

  // --- Randomness: random_u64 hands out queued values, then 0 (or, after
  // seed_draws, the values of a fixed-seed generator); random bytes come
  // from a fixed-seed generator, so ids differ but repeat run to run.
  std::uint64_t random_u64() const override {
    std::lock_guard lock(mutex_);
    if (draws_.empty()) return seeded_ ? (*seeded_)() : 0;
    const std::uint64_t value = draws_.front();
    draws_.pop_front();
    return value;
  }
  void random_u64s(std::span<std::uint64_t> out) const override {
    for (std::uint64_t& value : out) value = random_u64();
  }
  // Draws past the queued ones come from a generator seeded with `seed`, so
  // long runs repeat without scripting every draw.
  void seed_draws(std::uint64_t seed) {
    std::lock_guard lock(mutex_);
    seeded_.emplace(seed);
  }
  void queue_random(std::initializer_list<std::uint64_t> values) {
    std::lock_guard lock(mutex_);
    draws_.insert(draws_.end(), values);
  }
  // Queues values that read as these uniform draws in [0, 1) when a caller
  // keeps the top 53 bits.
  void queue_uniform(std::initializer_list<double> draws) {
    std::lock_guard lock(mutex_);
    for (double u : draws) draws_.push_back(static_cast<std::uint64_t>(u * 0x1.0p53) << 11);
  }
  void random_bytes(std::span<std::uint8_t> out) const override {
    std::lock_guard lock(mutex_);
    for (std::uint8_t& byte : out) {
      // splitmix64 over a counter
      std::uint64_t z = (byte_state_ += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      byte = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
  }

  // --- Threads
  std::thread start_thread(std::function<void()> body) const override {
    if (refuse_threads_.load())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return Env::start_thread(std::move(body));
  }
  void refuse_threads(bool refuse = true) { refuse_threads_.store(refuse); }

  // --- Names: the real resolver unless a test sets one (called on whatever
  // thread resolves, perhaps after the test gave up waiting).
  using Resolver =
      std::function<std::expected<std::vector<ResolvedAddress>, std::string>(const std::string&, std::uint16_t)>;
  std::expected<std::vector<ResolvedAddress>, std::string> resolve_tcp(const std::string& host,
                                                                       std::uint16_t port) const override {
    Resolver resolver = locked(resolver_);
    return resolver ? resolver(host, port) : Env::resolve_tcp(host, port);
  }
  void set_resolver(Resolver resolver) { set_locked(resolver_, std::move(resolver)); }

  // --- Variables: only those set here exist.
  std::optional<std::string> get_env(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : variables_) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> environment() const override {
    std::lock_guard lock(mutex_);
    return variables_;
  }
  void set_environment(std::vector<std::pair<std::string, std::string>> variables) {
    std::lock_guard lock(mutex_);
    variables_ = std::move(variables);
  }

  // --- Machine
  std::filesystem::path proc_root() const override { return locked(proc_root_); }
  std::filesystem::path sys_root() const override { return locked(sys_root_); }
  std::optional<std::filesystem::path> gpu_tool_path() const override { return locked(gpu_tool_); }
  void set_proc_root(std::filesystem::path root) { set_locked(proc_root_, std::move(root)); }
  void set_sys_root(std::filesystem::path root) { set_locked(sys_root_, std::move(root)); }
  void set_gpu_tool_path(std::optional<std::filesystem::path> path) { set_locked(gpu_tool_, std::move(path)); }

  // --- Health checks: the production timeout unless set.
  std::chrono::nanoseconds health_check_timeout() const override {
    return std::chrono::nanoseconds(health_check_timeout_nanos_.load());
  }
  void set_health_check_timeout(std::chrono::nanoseconds timeout) {
    health_check_timeout_nanos_.store(timeout.count());
  }

 private:
  template <typename T>
  T locked(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }
  template <typename T>
  void set_locked(T& field, T value) {
    std::lock_guard lock(mutex_);
    field = std::move(value);
  }

  mutable std::atomic<std::int64_t> wall_nanos_{1'700'000'000'000'000'000};
  std::atomic<std::int64_t> wall_step_nanos_{0};
  mutable std::atomic<std::int64_t> mono_nanos_{1'000'000'000};
  std::atomic<bool> refuse_threads_{false};
  std::atomic<std::int64_t> health_check_timeout_nanos_{5'000'000'000};
  mutable std::mutex mutex_;
  mutable std::deque<std::uint64_t> draws_;
  mutable std::optional<std::mt19937_64> seeded_;
  mutable std::uint64_t byte_state_ = 0x5EED;
  std::vector<std::pair<std::string, std::string>> variables_;
  std::filesystem::path proc_root_ = "/proc";
  std::filesystem::path sys_root_ = "/sys";
  std::optional<std::filesystem::path> gpu_tool_;
  Resolver resolver_;
};

}  // namespace talq::testing
