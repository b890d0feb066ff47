// TALQAppBuilder: collects configuration file paths, log settings and module
// slots, and builds them into a TALQAppRuntime: configuration loaded (files,
// then the TALQ_ environment), file system, logger, empty hook bus, service
// context, the two built-in modules appended, everything sorted by
// dependencies. `build` empties the builder first, whatever its outcome.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/env.hpp"
#include "log/config.hpp"
#include "observability/observability.hpp"

namespace talq {

class TALQAppBuilder {
 public:
  TALQAppBuilder() = default;
  TALQAppBuilder(const TALQAppBuilder&) = delete;
  TALQAppBuilder& operator=(const TALQAppBuilder&) = delete;
  TALQAppBuilder(TALQAppBuilder&&) = default;
  TALQAppBuilder& operator=(TALQAppBuilder&&) = default;

  void with_config(std::string config_path) { config_paths_.push_back(std::move(config_path)); }
  void with_logging(TALQLogConfig config) { logging_config_ = std::move(config); }
  // Kept, but taking no part in the build: the context gets no registry.
  void with_observability(TALQObservabilityConfig config) { observability_config_ = std::move(config); }
  void add_module(ModuleSlot slot) { modules_.push_back(std::move(slot)); }

  // The configuration reads the environment through `env` (a snapshot when
  // the caller builds without the interpreter lock).
  TALQResult<TALQAppRuntime> build(std::shared_ptr<const Env> env = Env::standard());

 private:
  std::vector<ModuleSlot> modules_;
  std::vector<std::string> config_paths_;
  std::optional<TALQLogConfig> logging_config_;
  std::optional<TALQObservabilityConfig> observability_config_;
};

}  // namespace talq
