// Python class TALQFileSystem: each method converts its arguments, calls the
// file-system operation of the same name and turns a failure into the
// method's own exception.
#include "base/json_text.hpp"
#include "fs/file_system.hpp"
#include "py/toolkit.hpp"

namespace talq::py {
namespace {

using path = std::filesystem::path;

// Paths and file contents go back to Python as text; bytes that are not
// UTF-8 become U+FFFD.
nb::object path_to_str(const path& p) { return to_str(p.native(), Utf8::Lossy); }

path path_arg(nb::handle value, const char* name) { return path(checked_str(value, name)); }

nb::object text_to_str(const std::string& text) { return to_str(text, Utf8::Lossy); }

constexpr const char* kDoc =
    "TALQFileSystem(project_root)\n--\n\n"
    "Public-facing filesystem class.\n\n"
    "This struct provides a comprehensive file system abstraction for TALQ, offering safe and reliable\n"
    "file operations with support for atomic writes, directory management, and structured data formats.";

}  // namespace

nb::handle file_system_type() {
  return define_once<TALQFileSystem>([](nb::handle scope) {
    using FS = TALQFileSystem;
    nb::class_<FS> cls(scope, "TALQFileSystem", nb::is_final(), kDoc);
    cls.def("__init__",
            [](FS* self, nb::handle project_root) { new (self) FS(path_arg(project_root, "project_root")); },
            nb::arg("project_root").none(), nb::sig("def __init__(self, project_root)"));
    cls.def_static(
        "new_auto_root_py", [] { return unwrap(FS::new_auto_root(), "Failed to create filesystem: "); },
        nb::sig("def new_auto_root_py()"),
        "Create a new file system with current working directory as root from Python");

    cls.def("atomic_write_text",
            [](const FS& fs, nb::handle p, nb::handle text) {
              const path target = path_arg(p, "path");
              const std::string_view content = checked_str_view(text, "text");
              unwrap(without_gil([&] { return fs.atomic_write_text(target, content); }), "Failed to write text: ");
            },
            nb::arg("path").none(), nb::arg("text").none(), nb::sig("def atomic_write_text(self, path, text)"));
    cls.def("atomic_write_bytes",
            [](const FS& fs, nb::handle p, nb::handle data) {
              const path target = path_arg(p, "path");
              const std::vector<std::uint8_t> bytes = checked_bytes(data, "data");
              unwrap(without_gil([&] { return fs.atomic_write_bytes(target, bytes); }), "Failed to write bytes: ");
            },
            nb::arg("path").none(), nb::arg("data").none(), nb::sig("def atomic_write_bytes(self, path, data)"));
    cls.def("read_text",
            [](const FS& fs, nb::handle p) {
              const path source = path_arg(p, "path");
              return text_to_str(unwrap(without_gil([&] { return fs.read_text(source); }), "Failed to read text: "));
            },
            nb::arg("path").none(), nb::sig("def read_text(self, path)"));
    cls.def("write_json",
            [](const FS& fs, nb::handle p, nb::handle value) {
              const path target = path_arg(p, "path");
              const std::string_view text = checked_str_view(value, "value");
              // The text form straight from the text: the same as parsing and
              // writing the value, without a tree in between.
              auto pretty = without_gil([&] { return pretty_json(text); });
              if (!pretty) raise(PyExc_ValueError, "Invalid JSON: " + pretty.error());
              unwrap(without_gil([&] { return fs.atomic_write_text(target, *pretty); }), "Failed to write JSON: ");
            },
            nb::arg("path").none(), nb::arg("value").none(), nb::sig("def write_json(self, path, value)"));
    cls.def("read_json",
            [](const FS& fs, nb::handle p) {
              const path source = path_arg(p, "path");
              return text_to_str(unwrap(without_gil([&] { return fs.read_json_text(source); }), "Failed to read JSON: "));
            },
            nb::arg("path").none(), nb::sig("def read_json(self, path)"));
    cls.def("exists", [](const FS& fs, nb::handle p) { return fs.exists(path_arg(p, "path")); }, nb::arg("path").none(),
            nb::sig("def exists(self, path)"));
    cls.def("remove_file",
            [](const FS& fs, nb::handle p) {
              const path target = path_arg(p, "path");
              unwrap(without_gil([&] { return fs.remove_file(target); }), "Failed to remove file: ");
            },
            nb::arg("path").none(), nb::sig("def remove_file(self, path)"));
    cls.def("remove_dir_all",
            [](const FS& fs, nb::handle p) {
              const path target = path_arg(p, "path");
              unwrap(without_gil([&] { return fs.remove_dir_all(target); }), "Failed to remove directory: ");
            },
            nb::arg("path").none(), nb::sig("def remove_dir_all(self, path)"));
    cls.def("copy_file",
            [](const FS& fs, nb::handle from, nb::handle to) {
              const path source = path_arg(from, "from");
              const path target = path_arg(to, "to");
              unwrap(without_gil([&] { return fs.copy_file(source, target); }), "Failed to copy file: ");
            },
            nb::arg("from").none(), nb::arg("to").none(), nb::sig("def copy_file(self, from, to)"));
    cls.def("append_text",
            [](const FS& fs, nb::handle p, nb::handle text) {
              const path target = path_arg(p, "path");
              const std::string_view content = checked_str_view(text, "text");
              unwrap(without_gil([&] { return fs.append_text(target, content); }), "Failed to append text: ");
            },
            nb::arg("path").none(), nb::arg("text").none(), nb::sig("def append_text(self, path, text)"));
    cls.def("safe_mkdir",
            [](const FS& fs, nb::handle p) {
              return path_to_str(unwrap(fs.safe_mkdir(path_arg(p, "path")), "Failed to create directory: "));
            },
            nb::arg("path").none(), nb::sig("def safe_mkdir(self, path)"));
    cls.def("ensure_parent_dir",
            [](const FS& fs, nb::handle p) {
              return path_to_str(
                  unwrap(fs.ensure_parent_dir(path_arg(p, "path")), "Failed to ensure parent directory: "));
            },
            nb::arg("path").none(), nb::sig("def ensure_parent_dir(self, path)"));
    cls.def("get_project_root", [](const FS& fs) { return path_to_str(fs.project_root()); },
            nb::sig("def get_project_root(self)"));
    cls.def("get_app_dir", [](const FS& fs) { return path_to_str(fs.app_dir()); }, nb::sig("def get_app_dir(self)"));
    cls.def("get_logs_dir", [](const FS& fs) { return path_to_str(fs.category_dir(kCategoryLogs)); },
            nb::sig("def get_logs_dir(self)"));
    cls.def("get_cache_dir", [](const FS& fs) { return path_to_str(fs.category_dir(kCategoryCache)); },
            nb::sig("def get_cache_dir(self)"));
    cls.def("get_reports_dir", [](const FS& fs) { return path_to_str(fs.category_dir(kCategoryReports)); },
            nb::sig("def get_reports_dir(self)"));
    cls.def("get_observability_dir",
            [](const FS& fs) { return path_to_str(fs.category_dir(kCategoryObservability)); },
            nb::sig("def get_observability_dir(self)"));
    cls.def("get_temp_dir", [](const FS& fs) { return path_to_str(fs.category_dir(kCategoryTmp)); },
            nb::sig("def get_temp_dir(self)"));
    cls.def("ensure_category_path",
            [](const FS& fs, nb::handle category, nb::handle path_or_name) {
              const std::string cat = checked_str(category, "category");
              auto target = fs.ensure_category_path(cat, checked_str(path_or_name, "path_or_name"));
              if (!target) raise(PyExc_ValueError, target.error().display());
              return path_to_str(*target);
            },
            nb::arg("category").none(), nb::arg("path_or_name").none(),
            nb::sig("def ensure_category_path(self, category, path_or_name)"));
    cls.def("normalize_under_category",
            [](const FS& fs, nb::handle category, nb::handle path_or_name) {
              const std::string cat = checked_str(category, "category");
              return path_to_str(fs.normalize_under_category(cat, checked_str(path_or_name, "path_or_name")));
            },
            nb::arg("category").none(), nb::arg("path_or_name").none(),
            nb::sig("def normalize_under_category(self, category, path_or_name)"));
  });
}

}  // namespace talq::py
