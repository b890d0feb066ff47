// Python classes of the application road: TALQAppBuilder, TALQAppRuntime and
// TALQServiceContext.
#include "base/environment_snapshot.hpp"
#include "config/config_manager.hpp"
#include "app/builder.hpp"
#include "app/hook_bus.hpp"
#include "log/log.hpp"
#include "observability/metrics.hpp"
#include "app/python_modules.hpp"
#include "py/toolkit.hpp"

namespace talq::py {
namespace {

// Converts every element before anything is added, so a bad element adds
// nothing.
template <typename Descriptor>
std::vector<ModuleDescriptor> descriptor_records(nb::handle modules, const char* name) {
  if (PyUnicode_Check(modules.ptr()) || !PySequence_Check(modules.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + python_type_name(modules) +
                               "' object is not a sequence of module descriptors");
  }
  std::vector<ModuleDescriptor> records;
  for (nb::handle item : nb::borrow<nb::sequence>(modules))
    records.push_back(checked_instance<Descriptor>(item, name).record);
  return records;
}

template <typename Module, typename Interface>
void add_slot(TALQAppBuilder& builder, const ModuleDescriptor& record) {
  builder.add_module(ModuleSlot(std::unique_ptr<Interface>(new Module(record))));
}

// with_X(module) adds one descriptor of class Module; with_Xs(modules) a
// sequence of them.
template <typename Module, typename Interface>
void def_add_one(nb::class_<TALQAppBuilder>& cls, const char* method) {
  def_method(
      cls, method,
      [](TALQAppBuilder& b, nb::handle m) {
        add_slot<Module, Interface>(b, checked_instance<Module>(m, "module").record);
      },
      nullptr, "module");
}

template <typename Module, typename Interface>
void def_add_many(nb::class_<TALQAppBuilder>& cls, const char* method) {
  def_method(
      cls, method,
      [](TALQAppBuilder& b, nb::handle modules) {
        for (const auto& r : descriptor_records<Module>(modules, "modules")) add_slot<Module, Interface>(b, r);
      },
      nullptr, "modules");
}

}  // namespace

nb::handle app_builder_type() {
  return define_once<TALQAppBuilder>([](nb::handle scope) {
    nb::class_<TALQAppBuilder> cls(
        scope, "TALQAppBuilder", nb::is_final(),
        "TALQAppBuilder()\n--\n\nDescribes an application (configuration files, log settings, "
        "modules) and builds it into a TALQAppRuntime. Every method but build changes the "
        "builder in place.");
    def_init(cls, "TALQAppBuilder");
    def_method(
        cls, "with_config", [](TALQAppBuilder& b, nb::handle path) { b.with_config(checked_str(path, "config_path")); },
        nullptr, "config_path");
    def_method(
        cls, "with_logging",
        [](TALQAppBuilder& b, nb::handle config) {
          b.with_logging(checked_instance<TALQLogConfig>(config, "logging_config"));
        },
        nullptr, "logging_config");
    def_method(
        cls, "with_observability",
        [](TALQAppBuilder& b, nb::handle config) {
          b.with_observability(checked_instance<TALQObservabilityConfig>(config, "observability_config"));
        },
        nullptr, "observability_config");
    def_add_one<TALQPythonServiceModule, ServiceModule>(cls, "with_module");
    def_add_many<TALQPythonServiceModule, ServiceModule>(cls, "with_modules");
    def_add_one<TALQPythonModuleAdapter, AsyncServiceModule>(cls, "with_tqx_module");
    def_add_many<TALQPythonModuleAdapter, AsyncServiceModule>(cls, "with_tqx_modules");
    def_add_one<TALQPythonModuleAdapter, AsyncServiceModule>(cls, "with_python_module");
    def_add_one<TALQPythonAsyncServiceModule, AsyncServiceModule>(cls, "with_async_module");
    def_add_many<TALQPythonAsyncServiceModule, AsyncServiceModule>(cls, "with_async_modules");
    def_method(
        cls, "build",
        [](TALQAppBuilder& b) {
          // The content and the process environment are taken while the
          // lock is held (os.environ changes the environment under it);
          // reading the configuration files then goes on without it.
          TALQAppBuilder taken = std::exchange(b, TALQAppBuilder{});
          auto env = std::make_shared<const EnvironmentSnapshot>();
          return unwrap(without_gil([&] { return taken.build(env); }));
        },
        nullptr);
  });
}

nb::handle app_runtime_type() {
  return define_once<TALQAppRuntime>([](nb::handle scope) {
    nb::class_<TALQAppRuntime> cls(scope, "TALQAppRuntime", nb::is_final(),
                                   "A built application. run() drives every module through its lifecycle and "
                                   "returns when the modules have been shut down.");
    def_method(
        cls, "run",
        [](const TALQAppRuntime& runtime) {
          // A copy shares the module list and the context's services. The
          // run calls no Python code; its file writes (the analytics
          // summary, a flush) go on without the lock.
          TALQAppRuntime copy = runtime;
          unwrap(without_gil([&] { return copy.run_blocking(); }));
        },
        nullptr);
    def_method(
        cls, "get_context", [](const TALQAppRuntime& runtime) { return runtime.context(); }, nullptr);
  });
}

nb::handle service_context_type() {
  return define_once<TALQServiceContext>([](nb::handle scope) {
    nb::class_<TALQServiceContext> cls(
        scope, "TALQServiceContext", nb::is_final(),
        "TALQServiceContext()\n--\n\nThe services of an application: file system, configuration, logger, hook bus "
        "and metrics registry. TALQServiceContext() reads the working directory's configuration files and TALQ_ "
        "environment variables.");
    def_init(cls, "TALQServiceContext", [](TALQServiceContext* self) {
      // As build(): the environment is copied under the lock, the files
      // are read without it.
      auto env = std::make_shared<const EnvironmentSnapshot>();
      place_once(self, unwrap(without_gil([&] { return TALQServiceContext::new_default(env); }),
                              "Failed to create service context: "));
    });
    // Each call hands out a new object; the logger, configuration and
    // registry objects share their state with the context's.
    def_method(
        cls, "fs", [](const TALQServiceContext& c) { return c.fs(); }, nullptr);
    def_method(
        cls, "config", [](const TALQServiceContext& c) { return TALQConfigManager(c.config()); }, nullptr);
    def_method(
        cls, "logger", [](const TALQServiceContext& c) { return TALQLogger(c.logger()); }, nullptr);
    def_method(
        cls, "metrics_registry",
        [](const TALQServiceContext& c) -> std::optional<TALQMetricsRegistry> {
          if (!c.metrics_registry()) return std::nullopt;
          return *c.metrics_registry();
        },
        nullptr);
  });
}

// The hook bus is bound here, not with the hooks: its handlers take the
// application's context.
nb::handle hook_bus_type() {
  return define_once<TALQHookBus>([](nb::handle scope) {
    nb::class_<TALQHookBus> cls(
        scope, "TALQHookBus", nb::is_final(),
        "TALQHookBus()\n--\n\nHook handlers by kind, called in registration order. A bus made in Python is empty "
        "and stays so: handlers are native callables only.");
    def_init(cls, "TALQHookBus");
  });
}

}  // namespace talq::py
