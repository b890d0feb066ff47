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
// modules' init the exclusive use of it. run_blocking makes later runs on
// the same module list wait for an earlier one, so Python may call it
// without the interpreter lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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
  // run time of its own, blocking the caller until it ends (and, first,
  // until a run_blocking of any copy of this runtime has ended).
  TALQResult<> run_blocking();

  const TALQServiceContext& context() const { return context_; }

  // Names and failed flags in list order, for inspection.
  std::vector<std::pair<std::string, bool>> module_states() const;

 private:
  struct ModuleList {
    mutable std::shared_mutex lock;
    std::vector<ModuleSlot> slots;
    std::mutex running;  // held for a whole run_blocking
  };

  TALQServiceContext context_;
  std::shared_ptr<ModuleList> modules_;
};

}  // namespace talq
