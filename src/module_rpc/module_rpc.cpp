/*
 * Gives each endpoint and registry its own empty locked table. Lists an endpoint's method names
 * under a shared lock.
 */
#include "module_rpc/module_rpc.hpp"

#include <mutex>

namespace talq {

TALQModuleEndpoint::TALQModuleEndpoint(std::string module_name)
    : module_name_(std::move(module_name)), methods_(std::make_shared<SharedTable<TALQRegisteredMethod>>()) {}

std::vector<std::string> TALQModuleEndpoint::list_methods() const {
  // A shared lock lets readers run together. Names come out in std::map key order, which is
  // sorted.
  std::shared_lock lock(methods_->mutex);
  std::vector<std::string> names;
  names.reserve(methods_->entries.size());
  for (const auto& [name, method] : methods_->entries) names.push_back(name);
  return names;
}

TALQModuleRPC::TALQModuleRPC() : endpoints_(std::make_shared<SharedTable<std::shared_ptr<TALQModuleEndpoint>>>()) {}

}  // namespace talq
