/*
 * Manages the named queues of one configuration. A map from name to shared queue object, guarded
 * by a reader-writer mutex, is filled by create_queue, which dispatches on the backend type.
 * RabbitMQ and Redis creation first takes a connection from the pool built in the constructor,
 * then builds the queue on connections of its own. The _impl methods wrap these results for the
 * Python layer, adding a prefix to error messages.
 */
#include "queue/queue.hpp"

#include <mutex>

#include "queue/backends/memory_backend.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "queue/backends/redis_backend.hpp"

namespace talq {

TALQQueueManager::TALQQueueManager(TALQQueueConfig config) : config_(std::move(config)) {
  // Only these two backends reach create_with_pooled_connection, and config_ is const, so that
  // method always finds pool_ set.
  if (config_.backend_type == TALQQueueBackendType::RabbitMQ || config_.backend_type == TALQQueueBackendType::Redis) {
    pool_ = std::make_shared<QueueConnectionPool>(config_.backend_type, config_.connection_string, kPoolMaxIdle);
  }
}

TALQResult<std::shared_ptr<TALQQueue>> TALQQueueManager::create_queue(std::string_view name) {
  std::unique_lock lock(mutex_);
  // An existing name returns the same shared object, so a repeated creation never rebuilds the
  // queue.
  if (auto found = queues_.find(name); found != queues_.end()) return found->second;
  auto queue = create_backend_queue(name);
  // A failed build leaves the map unchanged, so a later call with the same name tries again.
  if (!queue) return queue;
  // The key is copied into an owned string; the lookups use the transparent hash and equal_to<> to
  // search by string_view without that copy.
  queues_.emplace(std::string(name), *queue);
  return queue;
}

std::shared_ptr<TALQQueue> TALQQueueManager::get_queue(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto found = queues_.find(name);
  return found == queues_.end() ? nullptr : found->second;
}

std::vector<std::string> TALQQueueManager::list_queues() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  names.reserve(queues_.size());
  for (const auto& entry : queues_) names.push_back(entry.first);
  return names;
}

TALQResult<> TALQQueueManager::delete_queue(std::string_view name) {
  std::unique_lock lock(mutex_);
  auto found = queues_.find(name);
  if (found == queues_.end()) return {};
  // Moving the pointer out keeps the queue alive for the backend deletion below, even when no
  // other holder remains.
  std::shared_ptr<TALQQueue> queue = std::move(found->second);
  queues_.erase(found);
  // The map lock is still held, so a concurrent create_queue of this name waits until the backend
  // deletion ends.
  return queue->delete_queue();
}

TALQResult<std::shared_ptr<TALQQueue>> TALQQueueManager::create_backend_queue(std::string_view name) {
  switch (config_.backend_type) {
    case TALQQueueBackendType::Memory: return std::make_shared<TALQMemoryQueue>(std::string(name));
    // Kafka has an enumerator but fails here, before any map entry is made.
    case TALQQueueBackendType::Kafka: return fail(kafka_disabled_error());
    case TALQQueueBackendType::RabbitMQ: return create_with_pooled_connection(name, PooledConnectionKind::Amqp);
    case TALQQueueBackendType::Redis: return create_with_pooled_connection(name, PooledConnectionKind::Redis);
  }
  return fail(TALQError::Config("unknown queue backend"));
}

TALQResult<std::shared_ptr<TALQQueue>> TALQQueueManager::create_with_pooled_connection(std::string_view name,
                                                                                       PooledConnectionKind kind) {
  // The pooled connection proves the server reachable; the queue opens
  // connections of its own, and the pooled one goes back for the next creation.
  PooledConnectionHandle pooled;
  if (pool_) {
    auto taken = pool_->get_connection();
    // A pool failure stops creation before any queue is built.
    if (!taken) return fail(std::move(taken.error()));
    pooled = std::move(*taken);
    if (pooled->kind() != kind) pooled.reset();  // not ours: dropped, not returned
  }
  TALQResult<std::shared_ptr<TALQQueue>> queue = build_backend_queue(name);
  // The connection goes back only on success; after a failed build the handle is not returned.
  if (queue && pooled) pool_->return_connection(std::move(pooled));
  return queue;
}

TALQResult<std::shared_ptr<TALQQueue>> TALQQueueManager::build_backend_queue(std::string_view name) {
  if (config_.backend_type == TALQQueueBackendType::RabbitMQ) {
    auto queue = TALQRabbitMQQueue::create(std::string(name), config_.connection_string);
    if (!queue) return fail(std::move(queue.error()));
    return std::shared_ptr<TALQQueue>(std::move(*queue));
  }
  auto client = RedisClient::open(config_.connection_string);
  if (!client) return fail(std::move(client.error()));
  auto queue = TALQRedisQueue::create_with_client(std::string(name), std::move(*client));
  if (!queue) return fail(std::move(queue.error()));
  return std::shared_ptr<TALQQueue>(std::move(*queue));
}

TALQResult<std::string> TALQQueueManager::create_queue_impl(std::string_view name) {
  if (auto queue = create_queue(name); !queue) {
    return fail(TALQError::Other("Failed to create queue: " + queue.error().display()));
  }
  return std::string(name);
}

bool TALQQueueManager::get_queue_impl(std::string_view name) const { return get_queue(name) != nullptr; }

TALQResult<> TALQQueueManager::delete_queue_impl(std::string_view name) {
  if (auto deleted = delete_queue(name); !deleted) {
    return fail(TALQError::Other("Failed to delete queue: " + deleted.error().display()));
  }
  return {};
}

// The manager constructor opens no connection, so an unreachable server shows up only at the first
// create_queue.
TALQResult<TALQQueueModule> TALQQueueModule::create(TALQQueueConfig config) {
  return TALQQueueModule(std::make_shared<TALQQueueManager>(std::move(config)));
}

}  // namespace talq
