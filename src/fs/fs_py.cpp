// Python class TALQFileSystem: each method converts its arguments, calls the
// file-system operation of the same name and turns a failure into the
// method's own exception.
#include "base/json_text.hpp"
#include "fs/fs.hpp"
#include "py/toolkit.hpp"

namespace talq::py {
namespace {

using path = std::filesystem::path;

// Paths and file contents go back to Python as text; bytes that are not
// UTF-8 become U+FFFD.
nb::object path_to_str(const path& p) { return to_str(p.native(), Utf8::Lossy); }

// Builds the path from the text that checked_str returns for the named argument, with nothing
// resolved or made absolute, so a relative path is taken against the working directory when the
// operation runs.
path path_arg(nb::handle value, const char* name) { return path(checked_str(value, name)); }

// read_text refuses any file that is not valid UTF-8, so for its results the lossy conversion
// never has to replace a byte.
nb::object text_to_str(const std::string& text) { return to_str(text, Utf8::Lossy); }

// The first line, then "--" and a blank line, is the CPython text-signature form, which lets
// introspection show the constructor as TALQFileSystem(project_root).
constexpr const char* kDoc =
    "TALQFileSystem(project_root)\n--\n\n"
    "Public-facing filesystem class.\n\n"
    "This struct provides a comprehensive file system abstraction for TALQ, offering safe and reliable\n"
    "file operations with support for atomic writes, directory management, and structured data formats.";

}  // namespace

nb::handle file_system_type() {
  return define_once<TALQFileSystem>([](nb::handle scope) {
    using FS = TALQFileSystem;
    // nb::is_final keeps Python code from subclassing the type.
    nb::class_<FS> cls(scope, "TALQFileSystem", nb::is_final(), kDoc);
    // The storage behind self is uninitialized, so the object is built in place; only the one-root
    // constructor is exposed, which puts the data root at project_root joined with ".tqx".
    def_init(
        cls, "TALQFileSystem",
        [](FS* self, nb::handle project_root) { new (self) FS(path_arg(project_root, "project_root")); },
        "project_root");
    // The project root is the working directory at the moment of this call, not at import.
    def_static_method(
        cls, "new_auto_root_py", [] { return unwrap(FS::new_auto_root(), "Failed to create filesystem: "); },
        "Create a new file system with current working directory as root from Python");

    def_method(
        cls, "atomic_write_text",
        [](const FS& fs, nb::handle p, nb::handle text) {
          const path target = path_arg(p, "path");
          const std::string_view content = checked_str_view(text, "text");
          // The path and the view into the Python string are taken while the GIL is still held,
          // since Python objects must not be touched without it; the caller keeps the argument
          // referenced for the whole call, so the view stays valid during the write.
          unwrap(without_gil([&] { return fs.atomic_write_text(target, content); }), "Failed to write text: ");
        },
        nullptr, "path", "text");
    def_method(
        cls, "atomic_write_bytes",
        [](const FS& fs, nb::handle p, nb::handle data) {
          const path target = path_arg(p, "path");
          // The bytes are copied into a vector before the GIL is released, so the write never
          // reads the Python object.
          const std::vector<std::uint8_t> bytes = checked_bytes(data, "data");
          unwrap(without_gil([&] { return fs.atomic_write_bytes(target, bytes); }), "Failed to write bytes: ");
        },
        nullptr, "path", "data");
    def_method(
        cls, "read_text",
        [](const FS& fs, nb::handle p) {
          const path source = path_arg(p, "path");
          // The conversion back to a Python str happens after without_gil returns, once the GIL is
          // held again.
          return text_to_str(unwrap(without_gil([&] { return fs.read_text(source); }), "Failed to read text: "));
        },
        nullptr, "path");
    def_method(
        cls, "write_json",
        [](const FS& fs, nb::handle p, nb::handle value) {
          const path target = path_arg(p, "path");
          // `value` is JSON text, not a Python object.
          const std::string_view text = checked_str_view(value, "value");
          // The text form straight from the text: the same as parsing and
          // writing the value, without a tree in between.
          auto pretty = without_gil([&] { return pretty_json(text); });
          // Invalid JSON raises ValueError before any file is created or touched.
          if (!pretty) raise(PyExc_ValueError, "Invalid JSON: " + pretty.error());
          unwrap(without_gil([&] { return fs.atomic_write_text(target, *pretty); }), "Failed to write JSON: ");
        },
        nullptr, "path", "value");
    def_method(
        cls, "read_json",
        [](const FS& fs, nb::handle p) {
          const path source = path_arg(p, "path");
          // The result is the JSON text form as a str, not a parsed Python object.
          return text_to_str(unwrap(without_gil([&] { return fs.read_json_text(source); }), "Failed to read JSON: "));
        },
        nullptr, "path");
    // Runs with the GIL held; a path holding a NUL byte gives False, the same as a missing path.
    def_method(
        cls, "exists", [](const FS& fs, nb::handle p) { return fs.exists(path_arg(p, "path")); }, nullptr, "path");
    def_method(
        cls, "remove_file",
        [](const FS& fs, nb::handle p) {
          const path target = path_arg(p, "path");
          unwrap(without_gil([&] { return fs.remove_file(target); }), "Failed to remove file: ");
        },
        nullptr, "path");
    def_method(
        cls, "remove_dir_all",
        [](const FS& fs, nb::handle p) {
          const path target = path_arg(p, "path");
          unwrap(without_gil([&] { return fs.remove_dir_all(target); }), "Failed to remove directory: ");
        },
        nullptr, "path");
    def_method(
        cls, "copy_file",
        [](const FS& fs, nb::handle from, nb::handle to) {
          const path source = path_arg(from, "from");
          const path target = path_arg(to, "to");
          unwrap(without_gil([&] { return fs.copy_file(source, target); }), "Failed to copy file: ");
        },
        nullptr, "from", "to");
    def_method(
        cls, "append_text",
        [](const FS& fs, nb::handle p, nb::handle text) {
          const path target = path_arg(p, "path");
          const std::string_view content = checked_str_view(text, "text");
          unwrap(without_gil([&] { return fs.append_text(target, content); }), "Failed to append text: ");
        },
        nullptr, "path", "text");
    def_method(
        cls, "safe_mkdir",
        [](const FS& fs, nb::handle p) {
          // Runs with the GIL held and returns the created path as a str; an existing directory is
          // success.
          return path_to_str(unwrap(fs.safe_mkdir(path_arg(p, "path")), "Failed to create directory: "));
        },
        nullptr, "path");
    def_method(
        cls, "ensure_parent_dir",
        [](const FS& fs, nb::handle p) {
          // A bare name gives "" and "/" gives the project root.
          return path_to_str(unwrap(fs.ensure_parent_dir(path_arg(p, "path")), "Failed to ensure parent directory: "));
        },
        nullptr, "path");
    def_method(
        cls, "get_project_root", [](const FS& fs) { return path_to_str(fs.project_root()); }, nullptr);
    // Creating the data root here ignores failures, so the returned path may not exist.
    def_method(
        cls, "get_app_dir", [](const FS& fs) { return path_to_str(fs.app_dir()); }, nullptr);
    // One getter per category directory.
    struct Category {
      const char* getter;
      std::string_view category;
    };
    // The captured string_views point at namespace-scope constants, so each getter's category
    // stays valid for as long as the class exists.
    for (const Category& c :
         {Category{"get_logs_dir", kCategoryLogs}, Category{"get_cache_dir", kCategoryCache},
          Category{"get_reports_dir", kCategoryReports}, Category{"get_observability_dir", kCategoryObservability},
          Category{"get_temp_dir", kCategoryTmp}}) {
      def_method(
          cls, c.getter, [category = c.category](const FS& fs) { return path_to_str(fs.category_dir(category)); },
          nullptr);
    }
    def_method(
        cls, "ensure_category_path",
        [](const FS& fs, nb::handle category, nb::handle path_or_name) {
          // An unknown category is not refused: the base falls back to the data root itself.
          const std::string cat = checked_str(category, "category");
          auto target = fs.ensure_category_path(cat, checked_str(path_or_name, "path_or_name"));
          // A refusal is an InvalidInput error and becomes ValueError carrying its display text,
          // without the prefix that unwrap would add.
          if (!target) raise(PyExc_ValueError, target.error().display());
          return path_to_str(*target);
        },
        nullptr, "category", "path_or_name");
    def_method(
        cls, "normalize_under_category",
        [](const FS& fs, nb::handle category, nb::handle path_or_name) {
          const std::string cat = checked_str(category, "category");
          // Only the final component is kept, e.g. "a/b/c.txt" in "logs" gives data
          // root/logs/c.txt.
          return path_to_str(fs.normalize_under_category(cat, checked_str(path_or_name, "path_or_name")));
        },
        nullptr, "category", "path_or_name");
  });
}

}  // namespace talq::py
