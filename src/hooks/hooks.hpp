// The hook bus: per hook kind, an ordered list of handlers.
//
// Registration needs exclusive access (the service context grants it only to
// the bus's sole holder); emission needs shared access only, so several
// threads may emit at once and handlers must be safe to call concurrently.
// Handlers run synchronously on the emitter's thread in registration order;
// the first error stops the emission and is returned unchanged. Nothing ever
// removes a handler.
//
// The bus only passes the context through to its handlers, so it is generic
// over the context type; the application's bus, TALQHookBus over its
// TALQServiceContext, is named in app/hook_bus.hpp.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "hooks/hook_types.hpp"

namespace talq {

template <typename Context>
class BasicHookBus {
 public:
  using Handler = std::function<TALQResult<>(const Context&, const TALQHookEvent&)>;

  struct Entry {
    std::string id;  // labels the entry; never read, need not be unique
    Handler handler;
  };

  void register_handler(TALQHookKind kind, std::string id, Handler handler) {
    handlers_[index(kind)].push_back(Entry{std::move(id), std::move(handler)});
  }

  TALQResult<> emit_with(TALQHookKind kind, const Context& context, std::optional<std::string_view> module,
                         std::optional<TALQModulePhase> phase) const {
    const TALQHookEvent event{kind, module ? std::optional<std::string>(std::in_place, *module) : std::nullopt, phase};
    for (const Entry& entry : handlers_[index(kind)]) {
      if (auto result = entry.handler(context, event); !result) return result;
    }
    return {};
  }

  std::size_t handler_count(TALQHookKind kind) const { return handlers_[index(kind)].size(); }

 private:
  static std::size_t index(TALQHookKind kind) { return static_cast<std::size_t>(kind); }

  // A fixed slot per kind: the lookup is an index, and a kind without
  // handlers costs an empty vector.
  std::array<std::vector<Entry>, kHookKindCount> handlers_;
};

}  // namespace talq
