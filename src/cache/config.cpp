/*
 * Names each backend type for display; any value outside the three enumerators reads as Memory.
 */
#include "cache/config.hpp"

namespace talq {

std::string_view backend_type_name(TALQCacheBackendType type) {
  switch (type) {
    case TALQCacheBackendType::Memory: return "Memory";
    case TALQCacheBackendType::Redis: return "Redis";
    case TALQCacheBackendType::Hybrid: return "Hybrid";
  }
  return "Memory";
}

}  // namespace talq
