/*
 * Builds service contexts, either from parts handed in or from the working directory's
 * configuration, and controls changing access to the hook bus. new_default loads the configuration
 * first, then derives the file system and the logger from it, and passes everything to new_with.
 * hooks_mut is the path by which handlers are registered, and it depends on how many holders the
 * bus has.
 */
#include "app/service_context.hpp"

#include "config/config.hpp"
#include "config/config_manager.hpp"
#include "app/builder.hpp"
#include "log/log.hpp"

namespace talq {

// Wraps the parts in a context without checking them, so a null logger, configuration manager or
// bus is passed through as it is.
TALQResult<TALQServiceContext> TALQServiceContext::new_with(TALQFileSystem fs, std::shared_ptr<TALQLogger> logger,
                                                            std::shared_ptr<TALQConfigManager> config,
                                                            std::shared_ptr<TALQHookBus> hooks,
                                                            std::shared_ptr<TALQMetricsRegistry> metrics_registry) {
  return TALQServiceContext(std::move(fs), std::move(logger), std::move(config), std::move(hooks),
                            std::move(metrics_registry));
}

TALQResult<TALQFileSystem> file_system_from_config(const TALQConfig& config) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(TALQError::Other("detect project root failed: " + os_error_text(ec.value())));
  // With cwd /work, a value "data" gives /work/data, a value "/srv/x" gives /srv/x, and no value
  // gives /work joined with kAppDataDirName.
  const auto root = config.get("fs.app_data_root");
  // An absolute value replaces the working directory, as path joining does.
  return TALQFileSystem(cwd, root ? cwd / *root : cwd / std::string(kAppDataDirName));
}

TALQResult<TALQServiceContext> TALQServiceContext::new_default(std::shared_ptr<const Env> env) {
  auto manager = std::make_shared<TALQConfigManager>(std::move(env));
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // If the working directory cannot be read, file sources are skipped and only the environment is
  // loaded; file_system_from_config then reads the directory again and fails.
  if (!ec) {
    for (const auto& path : default_config_files(cwd)) manager->add_file_source(path.string());
  }
  manager->add_env_source();
  (void)manager->load();  // a failed load leaves the defaults
  const TALQConfig config = manager->config();

  // Must follow the configuration load, because both the file system and the logger are built from
  // the loaded values.
  auto fs = file_system_from_config(config);
  if (!fs) return fail(std::move(fs.error()));
  auto logger = TALQLogger::create(TALQLogConfig::from_config(config), *fs);
  if (!logger) return fail(std::move(logger.error()));
  // A new bus is held only by this context, so hooks_mut succeeds here until the context is
  // copied; no metrics registry is set.
  return new_with(std::move(*fs), std::move(*logger), std::move(manager), std::make_shared<TALQHookBus>(), nullptr);
}

TALQResult<TALQHookBus*> TALQServiceContext::hooks_mut() {
  // With one context the count is 1 and access is granted; after a copy it is 2 and access is
  // refused unless this context holds an open ExclusiveHooks. The flag is not copied, so the copy
  // cannot use the loan.
  if (hooks_.use_count() != 1 && !hooks_lent_) {
    return fail(TALQError::Other("Cannot get mutable reference to hooks - shared ownership"));
  }
  return hooks_.get();
}

}  // namespace talq
