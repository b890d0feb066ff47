// The two module interfaces and the module slot.
//
// A module is what the application runtime drives through its lifecycle.
// ServiceModule phases run synchronously; AsyncServiceModule phases each
// return an operation that the runtime awaits on the run's async run time.
// Accessors must be safe under concurrent reads; a phase is only called while
// the runtime has exclusive use of the module, so it may change the module
// without a lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace talq {

class TALQServiceContext;

class ServiceModule {
 public:
  virtual ~ServiceModule() = default;

  virtual std::string_view name() const = 0;
  virtual bool is_critical() const = 0;
  // Among modules that become ready together, the higher runs first.
  virtual std::int32_t priority() const { return 0; }
  virtual std::vector<std::string_view> dependencies() const { return {}; }

  virtual TALQResult<> init(TALQServiceContext&) { return {}; }
  virtual TALQResult<> before_start(TALQServiceContext&) { return {}; }
  virtual TALQResult<> start(TALQServiceContext&) { return {}; }
  virtual TALQResult<> after_start(TALQServiceContext&) { return {}; }
  virtual TALQResult<> before_shutdown(TALQServiceContext&) { return {}; }
  virtual TALQResult<> shutdown(TALQServiceContext&) { return {}; }
  virtual TALQResult<> after_shutdown(TALQServiceContext&) { return {}; }
};

// An asynchronous phase: nothing runs until the runtime awaits it.
using TALQAsyncPhase = asio::awaitable<TALQResult<>>;

class AsyncServiceModule {
 public:
  virtual ~AsyncServiceModule() = default;

  virtual std::string_view name() const = 0;
  virtual bool is_critical() const = 0;
  virtual std::int32_t priority() const = 0;
  virtual std::vector<std::string_view> dependencies() const = 0;

  virtual TALQAsyncPhase init(TALQServiceContext&) = 0;
  virtual TALQAsyncPhase before_start(TALQServiceContext&) = 0;
  virtual TALQAsyncPhase start(TALQServiceContext&) = 0;
  virtual TALQAsyncPhase after_start(TALQServiceContext&) = 0;
  virtual TALQAsyncPhase before_shutdown(TALQServiceContext&) = 0;
  virtual TALQAsyncPhase shutdown(TALQServiceContext&) = 0;
  virtual TALQAsyncPhase after_shutdown(TALQServiceContext&) = 0;
};

enum class ModuleKind : std::uint8_t { Sync, Async };

// One registered module: the slot is the module's only owner. Slots are
// moved from the builder through the sorter into the runtime, never copied.
// `failed` goes from false to true once, when a non-critical module fails,
// and makes every later stage and run skip the module.
class ModuleSlot {
 public:
  explicit ModuleSlot(std::unique_ptr<ServiceModule> module) : kind_(ModuleKind::Sync), sync_(std::move(module)) {}
  explicit ModuleSlot(std::unique_ptr<AsyncServiceModule> module)
      : kind_(ModuleKind::Async), async_(std::move(module)) {}

  ModuleKind kind() const { return kind_; }
  bool is_sync() const { return kind_ == ModuleKind::Sync; }
  ServiceModule& sync_module() const { return *sync_; }
  AsyncServiceModule& async_module() const { return *async_; }

  std::string_view name() const { return is_sync() ? sync_->name() : async_->name(); }
  bool is_critical() const { return is_sync() ? sync_->is_critical() : async_->is_critical(); }
  std::int32_t priority() const { return is_sync() ? sync_->priority() : async_->priority(); }
  std::vector<std::string_view> dependencies() const {
    return is_sync() ? sync_->dependencies() : async_->dependencies();
  }

  bool failed() const { return failed_; }
  void mark_failed() { failed_ = true; }

 private:
  ModuleKind kind_;
  std::unique_ptr<ServiceModule> sync_;
  std::unique_ptr<AsyncServiceModule> async_;
  bool failed_ = false;
};

}  // namespace talq
