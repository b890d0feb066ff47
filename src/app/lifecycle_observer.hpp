// The built-in module that logs every hook event of a run at Info, target
// "TALQ.Lifecycle", as "kind={kind} module={module} phase={phase}".
#pragma once

#include "app/service_module.hpp"

namespace talq {

class TALQLifecycleObserver final : public ServiceModule {
 public:
  std::string_view name() const override { return "TALQ.LifecycleObserver"; }
  bool is_critical() const override { return false; }
  // Registers one handler per hook kind. A later run on the same bus finds
  // them in place and adds none, so no event is logged twice.
  TALQResult<> init(TALQServiceContext& context) override;

 private:
  const void* registered_on_ = nullptr;  // the bus the handlers were put on
};

}  // namespace talq
