// TALQConfigManager: turns an ordered list of configuration sources (files
// and the process environment) into one flat TALQConfig and hands out copies.
//
// Use: create a manager, add sources while holding it alone (later sources
// override earlier ones key by key; the system adds the environment last),
// call load(), then share it. load() and config() may be called from any
// thread on a shared manager: load() builds the new map without the lock and
// only swaps it in under the store's write lock, so readers never see a
// half-loaded map. Copies of a manager have their own source list and share
// the store (a copy reads what the original loads).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/lock.hpp"

namespace talq {

struct TALQFileSource {
  std::string path;
};
struct TALQEnvironmentSource {};
using TALQConfigSource = std::variant<TALQFileSource, TALQEnvironmentSource>;

class TALQConfigManager {
 public:
  // The environment source reads the Env's variables at each load.
  explicit TALQConfigManager(std::shared_ptr<const Env> env = Env::standard());

  // Appends a file source; nothing is looked up on disk here. The path is
  // used as written (a relative path resolves against the working directory
  // when the file is read).
  void add_file_source(std::string path);
  void add_environment_source();
  void add_env_source() { add_environment_source(); }

  // Reads every source in order into a new map and replaces the store with
  // it. A file that exists but cannot be read as UTF-8 text stops the load
  // with an Io error, one that flattens to too much with a Config error
  // (load_config_file); the store then stays as it was. Missing files,
  // unknown extensions and documents that do not parse add nothing.
  TALQResult<> load() const;

  // A copy of the store, taken under the read lock.
  TALQConfig config() const;
  // One value, looked up under the read lock (no copy of the map).
  std::optional<std::string> get(std::string_view key) const;

  const std::vector<TALQConfigSource>& sources() const { return sources_; }

 private:
  std::vector<TALQConfigSource> sources_;
  std::shared_ptr<PoisonableRwLock<TALQConfig>> store_;
  // A load emits no ConfigReload: the hook bus belongs to the application
  // (app/), and no part of the system hands a manager one.
  std::shared_ptr<const Env> env_;
};

// The four default configuration files of a working directory, in reading
// order: config/tqx.yaml, tqx.yml, tqx.toml and tqx.json.
std::vector<std::filesystem::path> default_config_files(const std::filesystem::path& working_directory);

// The file-source step of a load: adds the file's pairs to `map`. A missing
// file adds nothing; one that is not a regular file or cannot be read as
// UTF-8 text is an Io error; one that would flatten to more than 64 MiB of
// keys and values (or 16 times its size, when more) is a Config error naming
// the file, after which `map` holds part of it.
TALQResult<> load_config_file(const std::string& path, TALQConfig::Map& map);
// The environment step: each "TALQ_" variable becomes a dotted key.
void load_environment(const std::vector<std::pair<std::string, std::string>>& environment, TALQConfig::Map& map);
// The dotted key of an environment variable name, or nullopt when the
// variable is not a configuration variable.
std::optional<std::string> environment_key(std::string_view name);

}  // namespace talq
