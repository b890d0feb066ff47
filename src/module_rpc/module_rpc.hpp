// Descriptors of calls between modules by name: a method call, a method
// response, a module endpoint with its table of callable methods, the
// registry of endpoints (TALQModuleRPC) and a client of that registry.
//
// These are data only: nothing registers a method, fills a registry or sends
// a call yet, so an endpoint's method table stays empty. The tables sit behind
// read-write locks because endpoints and registries are meant to be shared
// between threads; readers take them by blocking the calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace talq {

struct TALQMethodCall {
  std::string method_name;
  std::vector<std::uint8_t> params;
  std::uint64_t timeout_ms = 5000;

  TALQMethodCall(std::string method_name, std::vector<std::uint8_t> params)
      : method_name(std::move(method_name)), params(std::move(params)) {}
};

struct TALQMethodResponse {
  std::vector<std::uint8_t> result;
  std::vector<std::uint8_t> error;
  bool success = false;
  bool has_error = false;
};

// What a registered method dispatches to. Handlers are native objects; none
// exist yet.
class TALQMethodHandler {
 public:
  virtual ~TALQMethodHandler() = default;
};

struct TALQRegisteredMethod {
  std::string description;
  std::shared_ptr<TALQMethodHandler> handler;
};

// A locked map shared by every holder of the owning object.
template <typename Value>
struct SharedTable {
  mutable std::shared_mutex mutex;
  std::map<std::string, Value> entries;
};

class TALQModuleEndpoint {
 public:
  explicit TALQModuleEndpoint(std::string module_name);

  const std::string& module_name() const { return module_name_; }
  // Names of the registered methods, in table order.
  std::vector<std::string> list_methods() const;

 private:
  std::string module_name_;
  std::shared_ptr<SharedTable<TALQRegisteredMethod>> methods_;
};

class TALQModuleRPC {
 public:
  TALQModuleRPC();

 private:
  std::shared_ptr<SharedTable<std::shared_ptr<TALQModuleEndpoint>>> endpoints_;
  std::uint64_t default_timeout_ms_ = 5000;
};

class TALQModuleClient {
 public:
  explicit TALQModuleClient(std::shared_ptr<TALQModuleRPC> rpc) : rpc_(std::move(rpc)) {}

 private:
  std::shared_ptr<TALQModuleRPC> rpc_;
};

}  // namespace talq
