#include "config/config_manager.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/flatten.hpp"
#include "fs/file_system.hpp"

extern char** environ;

namespace talq {
namespace {

constexpr std::string_view kEnvironmentPrefix = "TALQ_";
constexpr std::string_view kWriteLock = "Failed to lock config for writing";
constexpr std::string_view kReadLock = "Failed to lock config for reading";

// The file's extension, lower-cased: the text after the last "." of the
// file name, unless that dot is the name's first character.
std::string lower_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

TALQResult<std::string> read_whole_file(const std::string& path) {
  // Opened without blocking so that a FIFO with no writer reads as empty
  // instead of hanging the load; reads then block as usual.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(io_error_from_errno(errno));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  std::string text;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(text)) return fail(TALQError::Io("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_process_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

std::optional<std::string> environment_key(std::string_view name) {
  if (!name.starts_with(kEnvironmentPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kEnvironmentPrefix.size());
  std::string key;
  key.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
      key += '.';
      ++i;
    } else if (rest[i] >= 'A' && rest[i] <= 'Z') {
      key += static_cast<char>(rest[i] - 'A' + 'a');
    } else {
      key += rest[i];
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

TALQResult<> load_config_file(const std::string& path, TALQConfig::Map& map) {
  struct stat st{};
  // A path the system cannot name (an embedded NUL) cannot be looked up
  // either; like a missing file, it is skipped.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return {};
  auto text = read_whole_file(path);
  if (!text) return fail(std::move(text.error()));
  const std::string ext = lower_extension(path);
  if (ext == "json") {
    flatten_json(*text, map);
  } else if (ext == "yaml" || ext == "yml") {
    flatten_yaml(*text, map);
  } else if (ext == "toml") {
    flatten_toml(*text, map);
  }
  return {};
}

TALQConfigManager::TALQConfigManager() : TALQConfigManager(EnvironmentReader{}) {}

TALQConfigManager::TALQConfigManager(EnvironmentReader environment)
    : store_(std::make_shared<PoisonableRwLock<TALQConfig>>()), environment_(std::move(environment)) {}

void TALQConfigManager::add_file_source(std::string path) { sources_.emplace_back(TALQFileSource{std::move(path)}); }

void TALQConfigManager::add_environment_source() { sources_.emplace_back(TALQEnvironmentSource{}); }

TALQResult<> TALQConfigManager::load() const {
  TALQConfig::Map map;
  for (const TALQConfigSource& source : sources_) {
    if (const auto* file = std::get_if<TALQFileSource>(&source)) {
      if (auto loaded = load_config_file(file->path, map); !loaded) return loaded;
    } else {
      load_environment(environment_ ? environment_() : read_process_environment(), map);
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
