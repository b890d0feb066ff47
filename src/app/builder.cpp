/*
 * Builds the runtime in a fixed order, and any failing step ends the build with its error.
 * Configuration sources are registered and loaded. The file system and logger are made from that
 * configuration, and a service context is assembled around them with a new hook bus. The two
 * built-in modules then join the caller's modules before the dependency sort.
 */
#include "app/builder.hpp"

#include "config/config.hpp"
#include "config/config_manager.hpp"
#include "app/lifecycle_analytics.hpp"
#include "app/lifecycle_observer.hpp"
#include "app/module_sorter.hpp"
#include "log/log.hpp"

namespace talq {

TALQResult<TALQAppRuntime> TALQAppBuilder::build(std::shared_ptr<const Env> env) {
  // Take everything first, so the builder is empty after any outcome.
  std::vector<ModuleSlot> modules = std::exchange(modules_, {});
  std::vector<std::string> config_paths = std::exchange(config_paths_, {});
  std::optional<TALQLogConfig> logging_config = std::exchange(logging_config_, std::nullopt);
  observability_config_.reset();  // discarded: settings take no part in the build

  auto manager = std::make_shared<TALQConfigManager>(std::move(env));
  // Explicit paths replace the default search. With none, the default files under the working
  // directory are added, and if the working directory cannot be read no file source is added and
  // only the environment is read.
  if (!config_paths.empty()) {
    for (const std::string& path : config_paths) manager->add_file_source(path);
  } else {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
      for (const auto& path : default_config_files(cwd)) manager->add_file_source(path.string());
    }
  }
  manager->add_env_source();
  if (auto loaded = manager->load(); !loaded) return fail(std::move(loaded.error()));
  const TALQConfig config = manager->config();

  auto fs = file_system_from_config(config);
  if (!fs) return fail(std::move(fs.error()));
  // A log configuration given to the builder wins over the one derived from the loaded
  // configuration.
  const TALQLogConfig log_config = logging_config ? *logging_config : TALQLogConfig::from_config(config);
  auto logger = TALQLogger::create(log_config, *fs);
  if (!logger) return fail(std::move(logger.error()));
  auto context = TALQServiceContext::new_with(std::move(*fs), std::move(*logger), std::move(manager),
                                              std::make_shared<TALQHookBus>(), nullptr);
  if (!context) return fail(std::move(context.error()));

  // The built-ins are appended after the caller's modules; their final place is whatever the
  // dependency sort gives them.
  modules.emplace_back(std::unique_ptr<ServiceModule>(new TALQLogAnalyticsModule()));
  modules.emplace_back(std::unique_ptr<ServiceModule>(new TALQLifecycleObserver()));
  auto sorted = sort_modules(std::move(modules));
  if (!sorted) return fail(std::move(sorted.error()));
  return TALQAppRuntime(std::move(*context), std::move(*sorted));
}

}  // namespace talq
