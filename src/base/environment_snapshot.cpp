#include "base/environment_snapshot.hpp"

namespace talq {

EnvironmentSnapshot::EnvironmentSnapshot() : variables_(Env::environment()) {}

std::optional<std::string> EnvironmentSnapshot::get_env(std::string_view name) const {
  // getenv answers with the first entry of a name that appears twice.
  for (const auto& [key, value] : variables_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace talq
