// Python classes of the application road: TALQAppBuilder, TALQAppRuntime and
// TALQServiceContext.
#include "config/config_manager.hpp"
#include "app/app_builder.hpp"
#include "log/logger.hpp"
#include "observability/metrics.hpp"
#include "app/python_modules.hpp"
#include "py/toolkit.hpp"

namespace talq::py {
namespace {

// Converts every element before anything is added, so a bad element adds
// nothing.
template <typename Descriptor>
std::vector<ModuleDescriptor> descriptor_records(nb::handle modules, const char* name) {
  // A Python str is itself a sequence but is refused here, so a string argument is not walked
  // character by character; any other object that is not a sequence raises TypeError naming both
  // the argument and the object's type.
  if (PyUnicode_Check(modules.ptr()) || !PySequence_Check(modules.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(modules) +
                               "' object is not a sequence of module descriptors");
  }
  std::vector<ModuleDescriptor> records;
  // The sequence is borrowed only for iteration; each item is checked in order, so the first
  // element of the wrong type is the one named in the error.
  for (nb::handle item : nb::borrow<nb::sequence>(modules)) {
    Descriptor* descriptor = nullptr;
    // Both a failed cast and a cast that yields a null pointer are refused, so None inside the
    // sequence raises the same TypeError as any other wrong object.
    if (!nb::try_cast<Descriptor*>(item, descriptor) || descriptor == nullptr) {
      raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(item) +
                                 "' object is not the expected module descriptor");
    }
    // The descriptor's record is copied into the vector, so the module later built from it does
    // not depend on the Python descriptor object.
    records.push_back(descriptor->record);
  }
  return records;
}

// Module is the concrete class built from a record; Interface chooses which ModuleSlot constructor
// receives it: ServiceModule for a synchronous slot, AsyncServiceModule for an asynchronous one.
template <typename Module, typename Interface>
void add_slot(TALQAppBuilder& builder, const ModuleDescriptor& record) {
  // The new module is owned by a unique_ptr at once and handed to the slot, which the builder then
  // appends after every module added before it.
  builder.add_module(ModuleSlot(std::unique_ptr<Interface>(new Module(record))));
}

}  // namespace

nb::handle app_builder_type() {
  return define_once<TALQAppBuilder>([](nb::handle scope) {
    // nb::is_final forbids subclassing from Python; the docstring's leading line ending in "--"
    // follows the CPython convention for a text signature.
    nb::class_<TALQAppBuilder>(scope, "TALQAppBuilder", nb::is_final(),
                               "TALQAppBuilder()\n--\n\nDescribes an application (configuration files, log settings, modules) and builds "
                               "it into a TALQAppRuntime. Every method but build changes the builder in place.")
        .def(nb::init<>())
        .def("with_config", [](TALQAppBuilder& b, nb::handle path) { b.with_config(checked_str(path, "config_path")); },
             nb::arg("config_path").none(), nb::sig("def with_config(self, config_path)"))
        .def("with_logging",
             [](TALQAppBuilder& b, nb::handle config) {
               // The argument is declared with .none(), so None reaches the lambda and
               // checked_instance reports it under the argument's Python name instead of
               // nanobind's generic overload error.
               b.with_logging(checked_instance<TALQLogConfig>(config, "logging_config"));
             },
             nb::arg("logging_config").none(), nb::sig("def with_logging(self, logging_config)"))
        .def("with_observability",
             [](TALQAppBuilder& b, nb::handle config) {
               b.with_observability(checked_instance<TALQObservabilityConfig>(config, "observability_config"));
             },
             nb::arg("observability_config").none(), nb::sig("def with_observability(self, observability_config)"))
        .def("with_module",
             [](TALQAppBuilder& b, nb::handle m) {
               // Only the descriptor's record feeds the new synchronous module.
               add_slot<TALQPythonServiceModule, ServiceModule>(b, checked_instance<TALQPythonServiceModule>(m, "module").record);
             },
             nb::arg("module").none(), nb::sig("def with_module(self, module)"))
        .def("with_modules",
             [](TALQAppBuilder& b, nb::handle modules) {
               // All records are converted before the first slot is added, so a bad element leaves
               // the builder unchanged; slots follow the sequence order.
               for (const auto& r : descriptor_records<TALQPythonServiceModule>(modules, "modules"))
                 add_slot<TALQPythonServiceModule, ServiceModule>(b, r);
             },
             nb::arg("modules").none(), nb::sig("def with_modules(self, modules)"))
        .def("with_tqx_module",
             [](TALQAppBuilder& b, nb::handle m) {
               // with_tqx_module and with_python_module build the same adapter type, added as an
               // asynchronous module.
               add_slot<TALQPythonModuleAdapter, AsyncServiceModule>(b, checked_instance<TALQPythonModuleAdapter>(m, "module").record);
             },
             nb::arg("module").none(), nb::sig("def with_tqx_module(self, module)"))
        .def("with_tqx_modules",
             [](TALQAppBuilder& b, nb::handle modules) {
               for (const auto& r : descriptor_records<TALQPythonModuleAdapter>(modules, "modules"))
                 add_slot<TALQPythonModuleAdapter, AsyncServiceModule>(b, r);
             },
             nb::arg("modules").none(), nb::sig("def with_tqx_modules(self, modules)"))
        .def("with_python_module",
             [](TALQAppBuilder& b, nb::handle m) {
               add_slot<TALQPythonModuleAdapter, AsyncServiceModule>(b, checked_instance<TALQPythonModuleAdapter>(m, "module").record);
             },
             nb::arg("module").none(), nb::sig("def with_python_module(self, module)"))
        .def("with_async_module",
             [](TALQAppBuilder& b, nb::handle m) {
               // A native asynchronous module descriptor becomes an asynchronous slot, which
               // starts in the runtime's asynchronous pass.
               add_slot<TALQPythonAsyncServiceModule, AsyncServiceModule>(b, checked_instance<TALQPythonAsyncServiceModule>(m, "module").record);
             },
             nb::arg("module").none(), nb::sig("def with_async_module(self, module)"))
        .def("with_async_modules",
             [](TALQAppBuilder& b, nb::handle modules) {
               for (const auto& r : descriptor_records<TALQPythonAsyncServiceModule>(modules, "modules"))
                 add_slot<TALQPythonAsyncServiceModule, AsyncServiceModule>(b, r);
             },
             nb::arg("modules").none(), nb::sig("def with_async_modules(self, modules)"))
        .def("build",
             [](TALQAppBuilder& b) {
               // The content is taken while the lock is held; reading the
               // configuration files then goes on without it.
               TALQAppBuilder taken = std::exchange(b, TALQAppBuilder{});
               // The Python builder is left holding a default-constructed builder, so calling
               // build again works on an empty description; the build itself runs with the
               // interpreter lock released.
               return unwrap(without_gil([&] { return taken.build(); }));
             },
             nb::sig("def build(self)"));
  });
}

nb::handle app_runtime_type() {
  return define_once<TALQAppRuntime>([](nb::handle scope) {
    // No constructor is bound, so Python code cannot create a runtime directly.
    nb::class_<TALQAppRuntime>(scope, "TALQAppRuntime", nb::is_final(),
                               "A built application. run() drives every module through its lifecycle and "
                               "returns when the modules have been shut down.")
        .def("run",
             [](const TALQAppRuntime& runtime) {
               // A copy shares the module list and the context's services.
               // The run calls no Python code; its file writes (the
               // analytics summary, a flush) go on without the lock.
               TALQAppRuntime copy = runtime;
               // run_blocking holds the shared list's running mutex for the whole run, so a second
               // thread calling run on a runtime sharing that list waits here with the interpreter
               // lock already released.
               unwrap(without_gil([&] { return copy.run_blocking(); }));
             },
             nb::sig("def run($self)"))
        .def("get_context", [](const TALQAppRuntime& runtime) { return runtime.context(); },
             nb::sig("def get_context($self)"));
  });
}

}  // namespace talq::py

namespace talq::py {

nb::handle service_context_type() {
  return define_once<TALQServiceContext>([](nb::handle scope) {
    // The context type is final and its docstring carries the text signature for the no-argument
    // constructor.
    nb::class_<TALQServiceContext>(scope, "TALQServiceContext", nb::is_final(),
                                   "TALQServiceContext()\n--\n\nThe services of an application: file system, configuration, logger, hook bus "
                                   "and metrics registry. TALQServiceContext() reads the working directory's "
                                   "configuration files and TALQ_ environment variables.")
        .def("__init__",
             [](TALQServiceContext* self) {
               // nanobind hands __init__ uninitialised storage, so the context is built in place
               // with placement new; reading configuration and environment happens without the
               // interpreter lock, and a failure is reported with the given prefix.
               new (self) TALQServiceContext(unwrap(without_gil([] { return TALQServiceContext::new_default(); }),
                                                    "Failed to create service context: "));
             })
        // Each call hands out a new object; the logger, configuration and
        // registry objects share their state with the context's.
        .def("fs", [](const TALQServiceContext& c) { return c.fs(); }, nb::sig("def fs(self)"))
        .def("config", [](const TALQServiceContext& c) { return TALQConfigManager(c.config()); },
             nb::sig("def config(self)"))
        .def("logger", [](const TALQServiceContext& c) { return TALQLogger(c.logger()); }, nb::sig("def logger(self)"))
        .def("metrics_registry",
             [](const TALQServiceContext& c) -> std::optional<TALQMetricsRegistry> {
               // A context without a metrics registry gives None in Python.
               if (!c.metrics_registry()) return std::nullopt;
               // The registry is returned by value, which the comment above says shares its state
               // with the context's registry.
               return *c.metrics_registry();
             },
             nb::sig("def metrics_registry(self)"));
  });
}

}  // namespace talq::py
