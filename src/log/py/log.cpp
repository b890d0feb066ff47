// Python class TALQLogger: a constructor that starts a logger's writer and
// nothing else (Python cannot log through it). The interpreter-exit hook that
// writes what live loggers still have queued is registered by the module
// entry (py/module.cpp).
#include "log/log.hpp"
#include "py/toolkit.hpp"

namespace talq::py {

nb::handle logger_type() {
  return define_once<TALQLogger>([](nb::handle scope) {
    nb::class_<TALQLogger> cls(scope, "TALQLogger", nb::is_final(),
                               "TALQLogger(config, fs)\n--\n\nThe logger of the service context.");
    def_init(
        cls, "TALQLogger",
        [](TALQLogger* self, nb::handle config, nb::handle fs) {
          const auto& log_config = checked_instance<TALQLogConfig>(config, "config");
          const auto& file_system = checked_instance<TALQFileSystem>(fs, "fs");
          std::shared_ptr<TALQLogger> logger =
              unwrap(TALQLogger::create(log_config, file_system), "Failed to create logger: ");
          new (self) TALQLogger(*logger);
        },
        "config", "fs");
  });
}

}  // namespace talq::py
