// TALQFileSystem: the application's two roots (project root and data root)
// and every file operation the rest of the system uses: category directories
// under the data root, whole-file atomic writes, appends, reads of text and
// JSON, directory creation, removal, copying and existence tests.
//
// A plain value with no lock and no shared state: copies are independent and
// may be used from any thread. Every path argument is used exactly as passed
// (a relative path resolves against the working directory at the time of
// the call); only the category operations build paths under the data root.
// Failures are TALQError::Other whose text names the operation and the step
// ("append_text open failed: {os error}"), except the refusal of
// ensure_category_path, which is InvalidInput.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

// The declaration of nlohmann::json only: the full library is a heavy
// include, and most users of the file system never touch JSON.
#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace talq {

// Name of the data root under a project root.
inline constexpr std::string_view kAppDataDirName = ".tqx";

// Category directories under the data root.
inline constexpr std::string_view kCategoryLogs = "logs";
inline constexpr std::string_view kCategoryCache = "cache";
inline constexpr std::string_view kCategoryReports = "reports";
inline constexpr std::string_view kCategoryObservability = "observability";
inline constexpr std::string_view kCategoryTmp = "tmp";

class TALQFileSystem {
 public:
  using path = std::filesystem::path;

  // Both roots stored as passed: nothing is made absolute or created.
  TALQFileSystem(path project_root, path app_data_root);
  // Data root = project_root joined with ".tqx".
  explicit TALQFileSystem(path project_root);

  // Project root = the process's current working directory (absolute), data
  // root = that joined with ".tqx". Fails with "detect project root failed: {}".
  static TALQResult<TALQFileSystem> new_auto_root();

  const path& project_root() const { return project_root_; }
  const path& app_data_root() const { return app_data_root_; }

  // --- Directories ----------------------------------------------------------

  // Creates the data root (ignoring failures) and returns it.
  path app_dir() const;
  // Creates data root/category (ignoring failures) and returns it.
  path category_dir(std::string_view category) const;
  // Creates `p` with every missing ancestor; an existing directory and the
  // empty path are success. Returns `p`. Fails with "safe_mkdir failed: {}".
  TALQResult<path> safe_mkdir(const path& p) const;
  // Creates the parent of `p` and returns it; a bare name's parent is the
  // empty path (nothing created); "/" and "" have none: project_root is
  // returned.
  TALQResult<path> ensure_parent_dir(const path& p) const;
  // base/path_or_name with base = category_dir(category) for the five known
  // categories, else app_dir(). Refuses (InvalidInput "path escapes the
  // category directory: {path_or_name}") an absolute path_or_name, one whose
  // ".." components climb above the base, and one whose parent passes
  // through a symbolic link inside the base. Creates the target's parent one
  // component at a time from the base, never following a link; never the
  // target.
  // The check holds for the moment of the call only: the result is a text
  // path, and the caller's later open resolves it again. A local user who
  // may write in the category directory can swap a checked directory for a
  // link in between and redirect that write; this refuses links that are
  // already there, nothing more. The final component is not checked either
  // (append_text and copy_file refuse a link there; atomic writes replace it).
  TALQResult<path> ensure_category_path(std::string_view category, std::string_view path_or_name) const;
  // base/final-component-of(path_or_name): always directly in the base.
  path normalize_under_category(std::string_view category, std::string_view path_or_name) const;

  // --- Writing and reading ------------------------------------------------

  // Temporary file beside the target (created exclusively, never through a
  // link; its name shortened when the target's is too long to carry the
  // temporary prefix), write, fsync, rename over the target. Replacing a
  // regular file keeps its permission bits; a new file gets 0666 less the
  // file-creation mask.
  TALQResult<> atomic_write_text(const path& p, std::string_view text) const;
  TALQResult<> atomic_write_bytes(const path& p, std::span<const std::uint8_t> data) const;
  // Appends `text` as is, creating the file and its parent directories; no
  // flush to the storage device. A symbolic link at the target is not
  // followed and anything but a regular file (a FIFO, a device) is refused,
  // never waited on.
  TALQResult<> append_text(const path& p, std::string_view text) const;
  // Renders `value` in the JSON text form (render_json) and writes it atomically.
  TALQResult<> write_json(const path& p, const nlohmann::json& value) const;
  // The whole file, which must be a regular file (a FIFO or a device is
  // refused, never waited on; links are followed) holding valid UTF-8.
  TALQResult<std::string> read_text(const path& p) const;
  // read_text, then parse_json.
  TALQResult<nlohmann::json> read_json(const path& p) const;
  // read_json's value in the JSON text form (render_json), read without
  // building the value (pretty_json). The same failures as read_json.
  TALQResult<std::string> read_json_text(const path& p) const;

  // --- Other file operations ------------------------------------------------

  // A missing file is success.
  TALQResult<> remove_file(const path& p) const;
  // Removes a directory tree without following symbolic links (a link named
  // with a trailing slash is removed as the link); a missing directory is
  // success.
  TALQResult<> remove_dir_all(const path& p) const;
  // Copies content and permission bits; creates `to`'s parent first. Both
  // ends must be regular files (never waited on); a symbolic link at `to` is
  // not followed. Copying a file onto itself is refused and leaves it
  // unchanged.
  TALQResult<> copy_file(const path& from, const path& to) const;
  // stat() succeeds (follows symbolic links).
  bool exists(const path& p) const;

 private:
  path project_root_;
  path app_data_root_;
};

}  // namespace talq
