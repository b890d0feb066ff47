// Python class TALQLogger: a constructor that starts a logger's writer and
// nothing else (Python cannot log through it). Also registers, once, the
// interpreter-exit hook that writes what every live logger still has queued.
#include "log/logger.hpp"
#include "py/bindings.hpp"
#include "py/common.hpp"

namespace talq::py {
namespace {

template <typename T>
const T& instance_arg(nb::handle value, const char* name, const char* class_name) {
  if (!nb::isinstance<T>(value)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(value) +
                               "' object cannot be converted to '" + class_name + "'");
  }
  return nb::cast<const T&>(value);
}

// Interpreter exit may leave logger objects alive (module globals, cycles);
// their records must still reach the file before the process ends.
void register_exit_hook() {
  // The writers never take the interpreter lock, so joining them while
  // holding it is safe; releasing it here could not be undone during
  // finalisation of another interpreter.
  nb::object hook = nb::cpp_function([] { stop_all_log_writers(); });
  nb::module_::import_("atexit").attr("register")(hook);
}

}  // namespace

nb::handle logger_type() {
  return define_once<TALQLogger>([](nb::handle scope) {
    nb::class_<TALQLogger> cls(scope, "TALQLogger", nb::is_final(), "TALQLogger(config, fs)\n--\n\nThe logger of the service context.");
    cls.def(
        "__init__",
        [](TALQLogger* self, nb::handle config, nb::handle fs) {
          const auto& log_config = instance_arg<TALQLogConfig>(config, "config", "TALQLogConfig");
          const auto& file_system = instance_arg<TALQFileSystem>(fs, "fs", "TALQFileSystem");
          std::shared_ptr<TALQLogger> logger = unwrap(TALQLogger::create(log_config, file_system), "Failed to create logger: ");
          new (self) TALQLogger(*logger);
        },
        nb::arg("config").none(), nb::arg("fs").none(), nb::sig("def __init__(self, config, fs)"));
    register_exit_hook();
  });
}

}  // namespace talq::py
