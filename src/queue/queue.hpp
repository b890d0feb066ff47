// TALQQueueManager keeps the named queues of one configuration: it builds
// each queue on the configured backend (memory, RabbitMQ or Redis), hands
// out the shared queue object, lists the names and deletes queues.
// TALQQueueModule is the component object that owns a manager.
//
// Safe to use from any thread. Creation and deletion hold the map's write
// lock across the backend's work, so two creations of one name never both
// build a queue; the pool's lock is taken inside it, always in that order.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "queue/config.hpp"
#include "queue/internal/connection_pool.hpp"
#include "queue/backend.hpp"

namespace talq {

class TALQQueueManager {
 public:
  // Idle connections the pool keeps, whatever the configuration says.
  static constexpr std::size_t kPoolMaxIdle = 10;

  // Copies the configuration; a RabbitMQ or Redis backend gets a pool.
  // Opens no connection.
  explicit TALQQueueManager(TALQQueueConfig config);

  // The queue of that name, built on first use.
  TALQResult<std::shared_ptr<TALQQueue>> create_queue(std::string_view name);
  std::shared_ptr<TALQQueue> get_queue(std::string_view name) const;
  std::vector<std::string> list_queues() const;
  // Removes the name, then deletes the queue on its backend; a failing
  // deletion is reported with the name already gone. An unknown name succeeds.
  TALQResult<> delete_queue(std::string_view name);

  // The Python methods' results, errors carrying their full message.
  TALQResult<std::string> create_queue_impl(std::string_view name);
  bool get_queue_impl(std::string_view name) const;  // whether it exists
  std::vector<std::string> list_queues_impl() const { return list_queues(); }
  TALQResult<> delete_queue_impl(std::string_view name);

  const TALQQueueConfig& config() const { return config_; }
  // Present exactly for the RabbitMQ and Redis backends.
  const std::shared_ptr<QueueConnectionPool>& pool() const { return pool_; }

 private:
  TALQResult<std::shared_ptr<TALQQueue>> create_backend_queue(std::string_view name);
  TALQResult<std::shared_ptr<TALQQueue>> create_with_pooled_connection(std::string_view name,
                                                                       PooledConnectionKind kind);
  // A queue of the RabbitMQ or Redis backend, without the pool.
  TALQResult<std::shared_ptr<TALQQueue>> build_backend_queue(std::string_view name);

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using QueueMap = std::unordered_map<std::string, std::shared_ptr<TALQQueue>, NameHash, std::equal_to<>>;

  const TALQQueueConfig config_;
  std::shared_ptr<QueueConnectionPool> pool_;
  mutable std::shared_mutex mutex_;
  QueueMap queues_;
};

class TALQQueueModule {
 public:
  static TALQResult<TALQQueueModule> create(TALQQueueConfig config);

  const std::shared_ptr<TALQQueueManager>& manager() const { return manager_; }

 private:
  explicit TALQQueueModule(std::shared_ptr<TALQQueueManager> manager) : manager_(std::move(manager)) {}
  std::shared_ptr<TALQQueueManager> manager_;
};

}  // namespace talq
