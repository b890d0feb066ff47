/*
 * Seeds a permission manager with the two system roles and answers read-only queries about its
 * three maps. Each accessor takes only the shared lock of the map it reads, so readers of
 * different maps never block one another.
 */
#include "auth/permissions.hpp"

#include <mutex>

namespace talq {

TALQPermissionManager::TALQPermissionManager() {
  std::unique_lock lock(roles_lock_);
  roles_.insert_or_assign("admin", TALQRole{"admin", "Administrator", "Full system access", {"*"}, true});
  roles_.insert_or_assign(
      "user",
      TALQRole{"user", "User", "Standard user access", {"read:profile", "update:profile", "read:own_data"}, true});
}

// Returns a copy of the role, so the caller may keep it after the lock is released; an unknown id
// gives nullopt.
std::optional<TALQRole> TALQPermissionManager::role(const std::string& id) const {
  std::shared_lock lock(roles_lock_);
  const auto it = roles_.find(id);
  if (it == roles_.end()) return std::nullopt;
  return it->second;
}

std::size_t TALQPermissionManager::role_count() const {
  std::shared_lock lock(roles_lock_);
  return roles_.size();
}

std::size_t TALQPermissionManager::permission_count() const {
  std::shared_lock lock(permissions_lock_);
  return permissions_.size();
}

std::size_t TALQPermissionManager::user_count() const {
  std::shared_lock lock(user_roles_lock_);
  return user_roles_.size();
}

}  // namespace talq
