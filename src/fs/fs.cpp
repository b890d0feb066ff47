#include "fs/fs.hpp"

#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "base/env.hpp"
#include "base/file_read.hpp"
#include "base/json_text.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"

namespace talq {
namespace {

using path = std::filesystem::path;

// The C library stops a path at its first NUL byte; a path holding one would
// silently name another file, so every operation refuses it instead.
constexpr std::string_view kNulText = "file name contained an unexpected NUL byte";

bool has_nul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

// Text of the current errno, "{strerror} (os error N)".
std::string errno_text(int err) { return os_error_text(err); }

TALQError other(std::string_view head, std::string_view detail) {
  std::string text(head);
  text += detail;
  return TALQError::Other(std::move(text));
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `p` and every missing ancestor. The error is the OS error's text.
std::expected<void, std::string> mkdir_all(const std::string& p) {
  if (p.empty()) return {};
  if (has_nul(p)) return std::unexpected<std::string>(kNulText);
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(p)) return {};
    return std::unexpected<std::string>(errno_text(err));
  }
  auto parent = path_parent(p);
  if (!parent) return std::unexpected<std::string>("failed to create whole tree");
  if (auto made = mkdir_all(std::string(*parent)); !made) return made;
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  err = errno;
  if (is_dir(p)) return {};
  return std::unexpected<std::string>(errno_text(err));
}

int open_path(const std::string& p, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes everything; returns 0 or the errno of the failure.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Opens a write target without following a symbolic link at its last
// component and without waiting (a FIFO without a reader would block the
// open forever), then makes sure it is a regular file. Returns the file
// descriptor, or -1 with `why` set to the failure's text.
int open_write_target(const std::string& p, int flags, mode_t mode, std::string& why) {
  const int fd = open_path(p, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if ((err == ELOOP || err == ENXIO) && ::lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      why = S_ISLNK(st.st_mode) ? "the target is a symbolic link" : not_regular_file_text(st.st_mode);
    } else {
      why = errno_text(err);
    }
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = ::fstat(fd, &st) != 0 ? errno_text(errno) : not_regular_file_text(st.st_mode);
    ::close(fd);
    return -1;
  }
  if (const int now = ::fcntl(fd, F_GETFL); now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

// The longest file name a directory entry may have here.
constexpr std::size_t kNameMax = NAME_MAX;

bool is_category(std::string_view category) {
  return category == kCategoryLogs || category == kCategoryCache || category == kCategoryReports ||
         category == kCategoryObservability || category == kCategoryTmp;
}

// A per-process sequence that makes each temporary name unique among the
// writers of this process; O_EXCL settles any clash with other processes.
std::atomic<std::uint64_t> temp_sequence{0};

TALQResult<> atomic_write(const TALQFileSystem& fs, const path& target, std::string_view data, std::string_view op) {
  if (auto parent = fs.ensure_parent_dir(target); !parent) return fail(parent.error());
  const std::string& p = target.native();
  const auto parent = path_parent(p);
  const std::string dir = parent ? std::string(*parent) : std::string(".");

  const auto since_epoch = Env::standard()->now().time_since_epoch();
  if (since_epoch.count() < 0) return fail(other("timestamp error: ", "system clock is set before the Unix epoch"));
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

  std::string_view name = "tmp";
  if (auto final_name = path_file_name(p); final_name && is_valid_utf8(*final_name)) name = *final_name;
  if (has_nul(p)) return fail(other(fmt::format("{} open tmp failed: ", op), kNulText));

  // Replacing a file keeps its permission bits: the new file is written
  // private and opened up to the old bits just before it takes its place.
  // A new file gets 0666 less the file-creation mask, as any created file.
  std::optional<mode_t> kept_mode;
  if (struct stat st; ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept_mode = st.st_mode & 0777;

  const std::string head = fmt::format(".tmp_{}_", millis);
  std::string tmp;
  int fd = -1;
  int err = 0;
  // The name is new to this process; a leftover or foreign file of the same
  // name is never reused, and a symbolic link there is never followed.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string tail = fmt::format(".{}_{}", ::getpid(), temp_sequence.fetch_add(1, std::memory_order_relaxed));
    // A long target name is shortened so the temporary name stays a legal
    // file name; the tail keeps it unique.
    const std::size_t room = kNameMax > head.size() + tail.size() ? kNameMax - head.size() - tail.size() : 0;
    tmp = path_join(dir, fmt::format("{}{}{}", head, utf8_prefix(name, room), tail));
    fd = open_path(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kept_mode ? 0600 : 0666);
    if (fd >= 0) break;
    err = errno;
    if (err != EEXIST) break;
  }
  if (fd < 0) return fail(other(fmt::format("{} open tmp failed: ", op), errno_text(err)));

  auto abandon = [&](std::string_view step, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(other(fmt::format("{} {} failed: ", op, step), errno_text(e)));
  };

  if (int e = write_all(fd, data.data(), data.size())) return abandon("write", e);
  if (kept_mode && ::fchmod(fd, *kept_mode) != 0) return abandon("write", errno);
  if (::fsync(fd) != 0) return abandon("sync", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return abandon("write", errno);
  if (::rename(tmp.c_str(), p.c_str()) != 0) return abandon("rename", errno);
  return {};
}

// Removes the directory entry `name` of `parent_fd` and, when it is a
// directory, everything under it. Symbolic links are removed, not followed.
std::expected<void, std::string> remove_tree_at(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    if (err == ENOTDIR || err == ELOOP) {
      if (::unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) return {};
      return std::unexpected<std::string>(errno_text(errno));
    }
    return std::unexpected<std::string>(errno_text(err));
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected<std::string>(errno_text(err));
  }
  std::expected<void, std::string> result;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = std::unexpected<std::string>(errno_text(errno));
      break;
    }
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      result = remove_tree_at(::dirfd(dir), entry->d_name);
    } else if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0 && errno != ENOENT) {
      result = std::unexpected<std::string>(errno_text(errno));
    }
    if (!result) break;
  }
  ::closedir(dir);
  if (!result) return result;
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected<std::string>(errno_text(errno));
  }
  return {};
}

// Creates the directories of `rel`'s parent under `base`, one component at a
// time from an open descriptor of the one before, so that no symbolic link
// inside the base is ever followed: a text check alone would let a planted
// link carry the path outside. False when a component is such a link.
// Other failures (permissions, a file in the way) are ignored: the caller's
// next operation on the path reports them. `rel` is relative, and its ".."
// components never climb above the base (the caller has checked).
bool make_parent_inside(const std::string& base, std::string_view rel) {
  const auto parent = path_parent(rel);
  if (!parent || parent->empty()) return true;
  std::vector<int> open_dirs;
  auto close_all = [&] {
    for (int fd : open_dirs) ::close(fd);
  };
  const int base_fd = open_path(base, O_RDONLY | O_DIRECTORY);
  if (base_fd < 0) return true;
  open_dirs.push_back(base_fd);
  for (const PathComponent& comp : path_components(*parent)) {
    if (comp.kind == PathComponentKind::Parent) {
      if (open_dirs.size() > 1) {
        ::close(open_dirs.back());
        open_dirs.pop_back();
      }
      continue;
    }
    if (comp.kind != PathComponentKind::Normal) continue;
    const std::string name(parent->substr(comp.begin, comp.end - comp.begin));
    int fd = ::openat(open_dirs.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && (::mkdirat(open_dirs.back(), name.c_str(), 0777) == 0 || errno == EEXIST)) {
      fd = ::openat(open_dirs.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      struct stat st;
      const bool link = ::fstatat(open_dirs.back(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      close_all();
      return !link;
    }
    open_dirs.push_back(fd);
  }
  close_all();
  return true;
}

// Copies from one open file to another; returns 0 or an errno.
int copy_contents(int in, int out) {
  bool use_range = true;
  for (;;) {
    if (use_range) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) return errno;
      use_range = false;
    }
    char buf[128 * 1024];
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int e = write_all(out, buf, static_cast<std::size_t>(n))) return e;
  }
}

}  // namespace

TALQFileSystem::TALQFileSystem(path project_root, path app_data_root)
    : project_root_(std::move(project_root)), app_data_root_(std::move(app_data_root)) {}

TALQFileSystem::TALQFileSystem(path project_root)
    : project_root_(std::move(project_root)), app_data_root_(path_join(project_root_.native(), kAppDataDirName)) {}

TALQResult<TALQFileSystem> TALQFileSystem::new_auto_root() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) break;
    if (errno != ERANGE) return fail(other("detect project root failed: ", errno_text(errno)));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return TALQFileSystem(path(buf));
}

path TALQFileSystem::app_dir() const {
  (void)mkdir_all(app_data_root_.native());
  return app_data_root_;
}

path TALQFileSystem::category_dir(std::string_view category) const {
  (void)app_dir();
  std::string dir = path_join(app_data_root_.native(), category);
  (void)mkdir_all(dir);
  return path(std::move(dir));
}

TALQResult<path> TALQFileSystem::safe_mkdir(const path& p) const {
  if (auto made = mkdir_all(p.native()); !made) return fail(other("safe_mkdir failed: ", made.error()));
  return p;
}

TALQResult<path> TALQFileSystem::ensure_parent_dir(const path& p) const {
  const auto parent = path_parent(p.native());
  if (!parent) return project_root_;
  path parent_path{std::string(*parent)};
  if (auto made = safe_mkdir(parent_path); !made) return fail(made.error());
  return parent_path;
}

TALQResult<path> TALQFileSystem::ensure_category_path(std::string_view category, std::string_view path_or_name) const {
  const path base = is_category(category) ? category_dir(category) : app_dir();
  auto escapes = [&] {
    return fail(TALQError::InvalidInput(fmt::format("path escapes the category directory: {}", path_or_name)));
  };
  if (!path_or_name.empty() && path_or_name.front() == '/') return escapes();
  long depth = 0;
  for (const PathComponent& comp : path_components(path_or_name)) {
    if (comp.kind == PathComponentKind::Parent && --depth < 0) return escapes();
    if (comp.kind == PathComponentKind::Normal) ++depth;
  }
  std::string target = path_join(base.native(), path_or_name);
  if (has_nul(path_or_name)) return path(std::move(target));
  if (!make_parent_inside(base.native(), path_or_name)) return escapes();
  return path(std::move(target));
}

path TALQFileSystem::normalize_under_category(std::string_view category, std::string_view path_or_name) const {
  const std::string_view name = path_file_name(path_or_name).value_or(std::string_view{});
  const path base = is_category(category) ? category_dir(category) : app_dir();
  std::string target = path_join(base.native(), name);
  const auto parent = path_parent(target);
  (void)mkdir_all(parent ? std::string(*parent) : base.native());
  return path(std::move(target));
}

TALQResult<> TALQFileSystem::atomic_write_text(const path& p, std::string_view text) const {
  return atomic_write(*this, p, text, "atomic_write_text");
}

TALQResult<> TALQFileSystem::atomic_write_bytes(const path& p, std::span<const std::uint8_t> data) const {
  return atomic_write(*this, p, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                      "atomic_write_bytes");
}

TALQResult<> TALQFileSystem::append_text(const path& p, std::string_view text) const {
  if (auto parent = ensure_parent_dir(p); !parent) return fail(parent.error());
  if (has_nul(p.native())) return fail(other("append_text open failed: ", kNulText));
  std::string why;
  const int fd = open_write_target(p.native(), O_WRONLY | O_APPEND | O_CREAT, 0666, why);
  if (fd < 0) return fail(other("append_text open failed: ", why));
  const int err = write_all(fd, text.data(), text.size());
  ::close(fd);
  if (err != 0) return fail(other("append_text write failed: ", errno_text(err)));
  return {};
}

TALQResult<> TALQFileSystem::write_json(const path& p, const nlohmann::json& value) const {
  auto text = render_json(value);
  if (!text) return fail(other("json serialize failed: ", text.error()));
  return atomic_write_text(p, *text);
}

TALQResult<std::string> TALQFileSystem::read_text(const path& p) const {
  if (has_nul(p.native())) return fail(other("read_text open failed: ", kNulText));
  auto text = read_regular_file(p.native());
  if (!text) {
    const bool read = text.error().step == FileReadFailure::Step::Read;
    return fail(
        other(read ? "read_text read failed: " : "read_text open failed: ", file_read_failure_text(text.error())));
  }
  if (!is_valid_utf8(*text)) return fail(other("read_text read failed: ", "stream did not contain valid UTF-8"));
  return std::move(*text);
}

TALQResult<nlohmann::json> TALQFileSystem::read_json(const path& p) const {
  auto text = read_text(p);
  if (!text) return fail(text.error());
  auto value = parse_json(*text);
  if (!value) return fail(other("json read failed: ", value.error()));
  return std::move(*value);
}

TALQResult<std::string> TALQFileSystem::read_json_text(const path& p) const {
  auto text = read_text(p);
  if (!text) return fail(text.error());
  auto pretty = pretty_json(*text);
  if (!pretty) return fail(other("json read failed: ", pretty.error()));
  return std::move(*pretty);
}

TALQResult<> TALQFileSystem::remove_file(const path& p) const {
  if (has_nul(p.native())) return fail(other("remove_file failed: ", kNulText));
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(other("remove_file failed: ", errno_text(errno)));
  return {};
}

TALQResult<> TALQFileSystem::remove_dir_all(const path& p) const {
  // "link/" would make the system follow the link to its directory; the
  // entry named is the link itself, with or without the slash.
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (has_nul(s)) return fail(other("remove_dir_all failed: ", kNulText));
  struct stat st;
  if (::lstat(s.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(other("remove_dir_all failed: ", errno_text(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    // The link itself goes; what it points at stays.
    if (::unlink(s.c_str()) != 0 && errno != ENOENT) return fail(other("remove_dir_all failed: ", errno_text(errno)));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return fail(other("remove_dir_all failed: ", errno_text(ENOTDIR)));
  if (auto removed = remove_tree_at(AT_FDCWD, s.c_str()); !removed) {
    return fail(other("remove_dir_all failed: ", removed.error()));
  }
  return {};
}

TALQResult<> TALQFileSystem::copy_file(const path& from, const path& to) const {
  if (auto parent = path_parent(to.native())) {
    if (auto made = safe_mkdir(path(std::string(*parent))); !made) return fail(made.error());
  }
  if (has_nul(from.native()) || has_nul(to.native())) return fail(other("copy_file failed: ", kNulText));

  // Not waiting on the open: a FIFO is refused below, never read.
  const int in = open_path(from.native(), O_RDONLY | O_NONBLOCK);
  if (in < 0) return fail(other("copy_file failed: ", errno_text(errno)));
  struct stat in_st;
  if (::fstat(in, &in_st) != 0) {
    const int err = errno;
    ::close(in);
    return fail(other("copy_file failed: ", errno_text(err)));
  }
  if (!S_ISREG(in_st.st_mode)) {
    ::close(in);
    return fail(
        other("copy_file failed: ", "the source path is neither a regular file nor a symlink to a regular file"));
  }
  if (const int now = ::fcntl(in, F_GETFL); now >= 0) ::fcntl(in, F_SETFL, now & ~O_NONBLOCK);
  // Opened without truncation: when `to` is `from` itself, truncating first
  // would destroy the only copy.
  std::string why;
  const int out = open_write_target(to.native(), O_WRONLY | O_CREAT, in_st.st_mode & 07777, why);
  if (out < 0) {
    ::close(in);
    return fail(other("copy_file failed: ", why));
  }
  auto finish = [&](std::string_view detail) {
    ::close(in);
    ::close(out);
    return fail(other("copy_file failed: ", detail));
  };
  struct stat out_st;
  if (::fstat(out, &out_st) != 0) return finish(errno_text(errno));
  if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino) {
    return finish("source and destination are the same file");
  }
  if (::fchmod(out, in_st.st_mode & 07777) != 0) return finish(errno_text(errno));
  if (::ftruncate(out, 0) != 0) return finish(errno_text(errno));
  if (int err = copy_contents(in, out)) return finish(errno_text(err));
  ::close(in);
  if (::close(out) != 0 && errno != EINTR) return fail(other("copy_file failed: ", errno_text(errno)));
  return {};
}

bool TALQFileSystem::exists(const path& p) const {
  if (has_nul(p.native())) return false;
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace talq
