// A DeviceEnv for tests: a clock that moves only when told, scripted random
// draws (a fixed-seed generator once the script runs out), recorded sleeps,
// and fixture roots for /proc and /sys with a search path of the test's
// choosing. Also a temporary directory that removes itself.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>

#include "device/device_env.hpp"

namespace talq::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talq-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the relative path, creating directories.
  std::filesystem::path write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  std::filesystem::path mkdir(const std::string& relative) const {
    std::filesystem::create_directories(path_ / relative);
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

class FakeDeviceEnv : public DeviceEnv {
 public:
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::system_clock::time_point(
        std::chrono::nanoseconds(time.secs * 1'000'000'000 + static_cast<std::int64_t>(time.nanos)));
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    std::lock_guard lock(mutex_);
    monotonic += monotonic_step;
    return std::chrono::steady_clock::time_point(monotonic);
  }
  std::uint64_t random_u64() const override {
    std::lock_guard lock(mutex_);
    if (draws_.empty()) return generator_();
    const std::uint64_t r = draws_.front();
    draws_.pop_front();
    return r;
  }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    {
      std::lock_guard lock(mutex_);
      sleeps.push_back(duration);
    }
    if (on_sleep) on_sleep();
  }
  std::filesystem::path proc_root() const override { return proc; }
  std::filesystem::path sys_root() const override { return sys; }
  std::optional<std::string> get_env(std::string_view name) const override {
    const auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  }

  // Raw draws, returned before the generator's.
  void queue_raw(std::initializer_list<std::uint64_t> draws) {
    std::lock_guard lock(mutex_);
    draws_.insert(draws_.end(), draws);
  }
  // Draws that read as the given uniform floats in [0, 1).
  void queue_units(std::initializer_list<double> units) {
    std::lock_guard lock(mutex_);
    for (double u : units) draws_.push_back(static_cast<std::uint64_t>(u * 0x1.0p53) << 11);
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    time = UtcTime::from_unix_nanos(time.secs * 1'000'000'000 + time.nanos + by.count());
  }

  UtcTime time{1'740'830'400, 0};  // 2025-03-01T12:00:00Z
  mutable std::chrono::nanoseconds monotonic{0};
  std::chrono::nanoseconds monotonic_step{0};
  std::filesystem::path proc = "/nonexistent/proc";
  std::filesystem::path sys = "/nonexistent/sys";
  std::map<std::string, std::string> vars{{"PATH", "/nonexistent/bin"}};
  mutable std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void()> on_sleep;  // runs after each recorded sleep

 private:
  mutable std::mutex mutex_;
  mutable std::deque<std::uint64_t> draws_;
  mutable std::mt19937_64 generator_{20250301};
};

}  // namespace talq::testing
