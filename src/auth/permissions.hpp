// The permission manager's store: permissions and roles by identifier, and
// the roles of each user. Every manager starts with the two system roles,
// "admin" (every permission, "*") and "user" (its own profile and data).
//
// The system has no operation that changes the store after construction;
// the read accessors below serve tests and diagnostics. Each map sits behind
// its own read-write lock, so a manager may be shared between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace talq {

struct TALQPermission {
  std::string id;
  std::string name;
  std::string description;
  std::string resource;
  std::string action;
};

struct TALQRole {
  std::string id;
  std::string name;
  std::string description;
  std::unordered_set<std::string> permissions;
  bool is_system = false;
};

class TALQPermissionManager {
 public:
  TALQPermissionManager();

  std::optional<TALQRole> role(const std::string& id) const;
  std::size_t role_count() const;
  std::size_t permission_count() const;
  std::size_t user_count() const;

 private:
  mutable std::shared_mutex permissions_lock_;
  std::unordered_map<std::string, TALQPermission> permissions_;
  mutable std::shared_mutex roles_lock_;
  std::unordered_map<std::string, TALQRole> roles_;
  mutable std::shared_mutex user_roles_lock_;
  std::unordered_map<std::string, std::unordered_set<std::string>> user_roles_;
};

}  // namespace talq
