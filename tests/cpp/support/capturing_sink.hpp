// A logging-facade sink that keeps every record, for tests that assert on
// what a component logged. Installing it replaces the current sink; the
// previous one comes back when the CapturingSink goes out of scope.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_facade.hpp"

namespace talq::testing {

struct CapturedRecord {
  logging::Level level;
  std::string target;
  std::string message;
};

class CapturingSink {
 public:
  CapturingSink() : sink_(std::make_shared<Sink>()), previous_(logging::set_sink(sink_)) {}
  ~CapturingSink() { logging::set_sink(previous_); }
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
  }
  std::vector<std::string> messages_of(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& record : records()) {
      if (record.target == target) out.push_back(record.message);
    }
    return out;
  }

 private:
  struct Sink : logging::Sink {
    void write(const logging::Record& record) override {
      std::lock_guard lock(mutex);
      records.push_back({record.level, std::string(record.target), std::string(record.message)});
    }
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<logging::Sink> previous_;
};

}  // namespace talq::testing
