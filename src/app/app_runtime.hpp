// TALQAppRuntime: the built application — its service context and its
// dependency-sorted modules — and the lifecycle run that drives every module
// through init, the start stages and the shutdown stages, emitting hooks
// around each and deciding from a module's criticality whether its failure
// ends the run or only takes the module out of it.
//
// Copies share the module list (and so the modules' failed flags) and the
// context's shared services. A run starts no tasks; an asynchronous phase may
// resume on another thread. The list's lock guards the failed flags and is
// never held while a phase or a hook runs, so a phase may read
// module_states(). Runs on copies of one runtime must
// not overlap: the hook bus has no lock, and a run lends its built-in
// modules' init the exclusive use of it (Python's run holds the interpreter
// lock throughout, which serialises runs).
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "app/service_context.hpp"
#include "app/service_module.hpp"

namespace talq {

class TALQAppRuntime {
 public:
  // What the run awaits between the start and the shutdown stages; its
  // result becomes the run's result.
  using ApplicationBody = std::function<asio::awaitable<TALQResult<>>()>;

  TALQAppRuntime(TALQServiceContext context, std::vector<ModuleSlot> modules);

  asio::awaitable<TALQResult<>> run(ApplicationBody body);
  // A complete run with a body that succeeds at once, on a single-threaded
  // run time of its own, blocking the caller until it ends.
  TALQResult<> run_blocking();

  const TALQServiceContext& context() const { return context_; }

  // Names and failed flags in list order, for inspection.
  std::vector<std::pair<std::string, bool>> module_states() const;

 private:
  struct ModuleList {
    mutable std::shared_mutex lock;
    std::vector<ModuleSlot> slots;
  };

  TALQServiceContext context_;
  std::shared_ptr<ModuleList> modules_;
};

}  // namespace talq
