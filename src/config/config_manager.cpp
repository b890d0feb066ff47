#include "config/config_manager.hpp"

#include <sys/stat.h>

#include "base/ascii.hpp"
#include "base/file_read.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "config/internal/flatten.hpp"

namespace talq {
namespace {

constexpr std::string_view kEnvironmentPrefix = "TALQ_";
constexpr std::string_view kWriteLock = "Failed to lock config for writing";
constexpr std::string_view kReadLock = "Failed to lock config for reading";

// The file's extension, lower-cased: the text after the last "." of the
// file name, unless that dot is the name's first character.
std::string lower_extension(std::string_view path) {
  const std::optional<std::string_view> name = path_file_name(path);
  if (!name) return {};
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lowercase(name->substr(dot + 1));
}

// What one configuration file may flatten to: 64 MiB of keys and values, or
// 16 times its own size when that is more. Ordinary files stay far below
// either; a file of long keys nested deep would take gigabytes.
std::size_t flatten_limit(std::size_t file_size) {
  constexpr std::size_t kFloor = 64u << 20;
  return file_size > kFloor / 16 ? 16 * file_size : kFloor;
}

TALQResult<std::string> read_config_text(const std::string& path) {
  // A FIFO or a device is never read: it could hold the load up forever or
  // never end.
  auto text = read_regular_file(path);
  if (!text) {
    if (text.error().step == FileReadFailure::Step::NotRegular) {
      return fail(TALQError::Io(file_read_failure_text(text.error())));
    }
    return fail(io_error_from_errno(text.error().error));
  }
  if (!is_valid_utf8(*text)) return fail(TALQError::Io("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace

std::optional<std::string> environment_key(std::string_view name) {
  if (!name.starts_with(kEnvironmentPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kEnvironmentPrefix.size());
  std::string key;
  key.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
      key += '.';
      ++i;
    } else {
      key += ascii_lower(rest[i]);
    }
  }
  if (key.empty()) return std::nullopt;
  return key;
}

void load_environment(const std::vector<std::pair<std::string, std::string>>& environment, TALQConfig::Map& map) {
  for (const auto& [name, value] : environment) {
    auto key = environment_key(name);
    // The store holds text only: a name or value that is not UTF-8 is left out.
    if (!key || !is_valid_utf8(*key) || !is_valid_utf8(value)) continue;
    map.insert_or_assign(std::move(*key), value);
  }
}

std::vector<std::filesystem::path> default_config_files(const std::filesystem::path& working_directory) {
  const auto dir = working_directory / "config";
  return {dir / "tqx.yaml", dir / "tqx.yml", dir / "tqx.toml", dir / "tqx.json"};
}

TALQResult<> load_config_file(const std::string& path, TALQConfig::Map& map) {
  struct stat st {};
  // A path the system cannot name (an embedded NUL) cannot be looked up
  // either; like a missing file, it is skipped.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return {};
  auto text = read_config_text(path);
  if (!text) return fail(std::move(text.error()));
  const std::string ext = lower_extension(path);
  const std::size_t limit = flatten_limit(text->size());
  FlattenBudget budget(limit);
  if (ext == "json") {
    flatten_json(*text, map, budget);
  } else if (ext == "yaml" || ext == "yml") {
    flatten_yaml(*text, map, budget);
  } else if (ext == "toml") {
    flatten_toml(*text, map, budget);
  }
  // The map then holds part of the document; the failed load discards it.
  if (budget.exceeded()) {
    return fail(TALQError::Config(fmt::format("{} flattens to more than {} bytes of keys and values", path, limit)));
  }
  return {};
}

TALQConfigManager::TALQConfigManager(std::shared_ptr<const Env> env)
    : store_(std::make_shared<PoisonableRwLock<TALQConfig>>()), env_(std::move(env)) {}

void TALQConfigManager::add_file_source(std::string path) { sources_.emplace_back(TALQFileSource{std::move(path)}); }

void TALQConfigManager::add_environment_source() { sources_.emplace_back(TALQEnvironmentSource{}); }

TALQResult<> TALQConfigManager::load() const {
  TALQConfig::Map map;
  for (const TALQConfigSource& source : sources_) {
    if (const auto* file = std::get_if<TALQFileSource>(&source)) {
      if (auto loaded = load_config_file(file->path, map); !loaded) return loaded;
    } else {
      load_environment(env_->environment(), map);
    }
  }
  {
    auto guard = store_->write_safe(kWriteLock);
    if (!guard) return fail(guard.error().to_error());
    (*guard)->map().swap(map);
  }
  // The previous content is freed here, outside the lock.
  return {};
}

TALQConfig TALQConfigManager::config() const {
  auto guard = store_->read_safe(kReadLock);
  if (!guard) return {};
  return **guard;
}

std::optional<std::string> TALQConfigManager::get(std::string_view key) const {
  auto guard = store_->read_safe(kReadLock);
  if (!guard) return std::nullopt;
  return (*guard)->get_str(key);
}

}  // namespace talq
