/*
 * Registers one logging handler per hook kind on the context's bus, each with an id built from the
 * lowercased kind name. It records the bus, so a repeat init on that bus adds nothing.
 */
#include "app/lifecycle_observer.hpp"

#include "app/service_context.hpp"
#include "base/ascii.hpp"
#include "log/log.hpp"

namespace talq {

TALQResult<> TALQLifecycleObserver::init(TALQServiceContext& context) {
  auto bus = context.hooks_mut();
  if (!bus) return fail(std::move(bus.error()));
  if (registered_on_ == *bus) return {};
  for (std::size_t k = 0; k < kHookKindCount; ++k) {
    const auto kind = static_cast<TALQHookKind>(k);
    const std::string_view kind_name = hook_kind_name(kind);
    std::string id = "tqx.lifecycle.";
    id += ascii_lowercase(kind_name);
    (*bus)->register_handler(
        kind, std::move(id), [kind_name](const TALQServiceContext& ctx, const TALQHookEvent& event) {
          // The level check comes first so that a disabled Info level costs no formatting; a
          // failed log call is ignored and the handler still succeeds.
          if (!ctx.logger().enabled(TALQLogLevel::Info)) return TALQResult<>{};
          std::string message = fmt::format("kind={} module={} phase={}", kind_name, event.module ? *event.module : "-",
                                            event.phase ? module_phase_label(*event.phase) : "-");
          (void)ctx.logger().log_message(TALQLogLevel::Info, "TALQ.Lifecycle", message);
          return TALQResult<>{};
        });
  }
  registered_on_ = *bus;
  return {};
}

}  // namespace talq
