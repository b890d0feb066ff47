// Module descriptors written from Python: a name, a criticality, a priority
// and dependencies, and nothing else. Their lifecycle phases succeed at once
// and never call back into Python; the modules take part in sorting, stages
// and hook events under their names.
#pragma once

#include <string>
#include <vector>

#include "app/service_module.hpp"

namespace talq {

struct ModuleDescriptor {
  std::string name;
  bool is_critical = true;
  std::int32_t priority = 0;
  std::vector<std::string> dependencies;

  std::vector<std::string_view> dependency_views() const { return {dependencies.begin(), dependencies.end()}; }
};

// Describes a module only; no builder method accepts it.
struct TALQPythonModule {
  ModuleDescriptor record;
};

// Driven as a ServiceModule.
class TALQPythonServiceModule final : public ServiceModule {
 public:
  explicit TALQPythonServiceModule(ModuleDescriptor record) : record(std::move(record)) {}
  std::string_view name() const override { return record.name; }
  bool is_critical() const override { return record.is_critical; }
  std::int32_t priority() const override { return record.priority; }
  std::vector<std::string_view> dependencies() const override { return record.dependency_views(); }

  ModuleDescriptor record;
};

// The two asynchronous descriptor kinds: every phase completes with success
// when first awaited.
template <typename Tag>
class BasicPythonAsyncModule final : public AsyncServiceModule {
 public:
  explicit BasicPythonAsyncModule(ModuleDescriptor record) : record(std::move(record)) {}
  std::string_view name() const override { return record.name; }
  bool is_critical() const override { return record.is_critical; }
  std::int32_t priority() const override { return record.priority; }
  std::vector<std::string_view> dependencies() const override { return record.dependency_views(); }

  TALQAsyncPhase init(TALQServiceContext&) override { co_return TALQResult<>{}; }
  TALQAsyncPhase before_start(TALQServiceContext&) override { co_return TALQResult<>{}; }
  TALQAsyncPhase start(TALQServiceContext&) override { co_return TALQResult<>{}; }
  TALQAsyncPhase after_start(TALQServiceContext&) override { co_return TALQResult<>{}; }
  TALQAsyncPhase before_shutdown(TALQServiceContext&) override { co_return TALQResult<>{}; }
  TALQAsyncPhase shutdown(TALQServiceContext&) override { co_return TALQResult<>{}; }
  TALQAsyncPhase after_shutdown(TALQServiceContext&) override { co_return TALQResult<>{}; }

  ModuleDescriptor record;
};

struct PythonModuleAdapterTag {};
struct PythonAsyncServiceModuleTag {};
using TALQPythonModuleAdapter = BasicPythonAsyncModule<PythonModuleAdapterTag>;
using TALQPythonAsyncServiceModule = BasicPythonAsyncModule<PythonAsyncServiceModuleTag>;

}  // namespace talq
