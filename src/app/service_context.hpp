// TALQServiceContext: the services every module phase and hook handler works
// with — file system (by value), logger, configuration manager, hook bus and
// an optional metrics registry (shared).
//
// The context has no lock of its own: the configuration manager and the
// logger guard themselves, and the hook bus, which has no lock, is changed
// only through hooks_mut, granted while this context is the bus's sole
// holder or while the lifecycle run lends it exclusive use for a module's
// init. Copies share everything but the file system's two paths.
#pragma once

#include <memory>

#include "app/hook_bus.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "fs/fs.hpp"

namespace talq {

class TALQLogger;
class TALQConfigManager;
class TALQMetricsRegistry;

class TALQServiceContext {
 public:
  static TALQResult<TALQServiceContext> new_with(TALQFileSystem fs, std::shared_ptr<TALQLogger> logger,
                                                 std::shared_ptr<TALQConfigManager> config,
                                                 std::shared_ptr<TALQHookBus> hooks,
                                                 std::shared_ptr<TALQMetricsRegistry> metrics_registry);
  // From the working directory: the default configuration files and the
  // TALQ_ environment, the data root from fs.app_data_root, a new logger
  // and an empty hook bus. Fails only with "detect project root failed: {}".
  // The configuration reads the environment through `env` (a snapshot when
  // the caller runs this without the interpreter lock).
  static TALQResult<TALQServiceContext> new_default(std::shared_ptr<const Env> env = Env::standard());

  const TALQFileSystem& fs() const { return fs_; }
  const TALQLogger& logger() const { return *logger_; }
  const std::shared_ptr<TALQLogger>& logger_handle() const { return logger_; }
  const TALQConfigManager& config() const { return *config_; }
  const std::shared_ptr<TALQConfigManager>& config_handle() const { return config_; }
  const TALQHookBus& hooks() const { return *hooks_; }
  const std::shared_ptr<TALQMetricsRegistry>& metrics_registry() const { return metrics_registry_; }

  // Changing access to the hook bus, for registering handlers. Refused with
  // "Cannot get mutable reference to hooks - shared ownership" while another
  // holder of the bus exists, unless exclusive use was lent.
  TALQResult<TALQHookBus*> hooks_mut();

  // Lends this context exclusive use of the hook bus for the lifetime of the
  // scope. The lifecycle run uses it around a module's init: the run is the
  // only party that emits on the bus, it does so on its own thread, and no
  // emission happens while the scope is open.
  class ExclusiveHooks {
   public:
    explicit ExclusiveHooks(TALQServiceContext& context) : context_(context) { context_.hooks_lent_ = true; }
    ~ExclusiveHooks() { context_.hooks_lent_ = false; }
    ExclusiveHooks(const ExclusiveHooks&) = delete;
    ExclusiveHooks& operator=(const ExclusiveHooks&) = delete;

   private:
    TALQServiceContext& context_;
  };

  TALQServiceContext(const TALQServiceContext& other)
      : fs_(other.fs_),
        logger_(other.logger_),
        config_(other.config_),
        hooks_(other.hooks_),
        metrics_registry_(other.metrics_registry_) {}
  TALQServiceContext& operator=(const TALQServiceContext&) = delete;
  TALQServiceContext(TALQServiceContext&&) = default;

 private:
  TALQServiceContext(TALQFileSystem fs, std::shared_ptr<TALQLogger> logger, std::shared_ptr<TALQConfigManager> config,
                     std::shared_ptr<TALQHookBus> hooks, std::shared_ptr<TALQMetricsRegistry> metrics_registry)
      : fs_(std::move(fs)),
        logger_(std::move(logger)),
        config_(std::move(config)),
        hooks_(std::move(hooks)),
        metrics_registry_(std::move(metrics_registry)) {}

  TALQFileSystem fs_;
  std::shared_ptr<TALQLogger> logger_;
  std::shared_ptr<TALQConfigManager> config_;
  std::shared_ptr<TALQHookBus> hooks_;
  std::shared_ptr<TALQMetricsRegistry> metrics_registry_;
  bool hooks_lent_ = false;  // never copied: a loan belongs to one context
};

// The file system of an application rooted at the working directory: data
// root = cwd joined with fs.app_data_root as stored (absolute replaces),
// ".tqx" when absent. Fails with Other "detect project root failed: {}".
class TALQConfig;
TALQResult<TALQFileSystem> file_system_from_config(const TALQConfig& config);

}  // namespace talq
