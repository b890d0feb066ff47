/*
 * Hands out backend connections, newest idle one first, and opens a new one according to the
 * backend type when none is idle. Returned connections are kept only up to `max_idle_`; any extra
 * handle is released outside the lock. One mutex guards the idle list and is also held while a new
 * connection is opened. The Memory backend gets a placeholder, Kafka is refused, and RabbitMQ and
 * Redis open real connections.
 */
#include "queue/internal/connection_pool.hpp"

#include "queue/internal/amqp_connection.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "redis/connection_manager.hpp"

namespace talq {
namespace {

// Stands for a connection of a backend that needs none.
class PlaceholderConnection final : public PooledConnection {
 public:
  PooledConnectionKind kind() const override { return PooledConnectionKind::Placeholder; }
};

}  // namespace

TALQError kafka_disabled_error() {
  return TALQError::Config("Kafka support is disabled. Enable the 'kafka' feature to use Kafka backend.");
}

QueueConnectionPool::QueueConnectionPool(TALQQueueBackendType backend_type, std::string connection_string,
                                         std::size_t max_idle)
    : connection_string_(std::move(connection_string)), max_idle_(max_idle), backend_type_(backend_type) {}

TALQResult<PooledConnectionHandle> QueueConnectionPool::get_connection() {
  std::lock_guard lock(mutex_);
  if (!idle_.empty()) {
    // Taken from the back, so the most recently returned connection is reused first.
    PooledConnectionHandle connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
  }
  // Reached only when the idle list is empty.
  if (max_idle_ == 0) return fail(TALQError::Other("Connection pool exhausted"));
  // Still under the lock: calls on one pool are served one at a time.
  return create_connection();
}

void QueueConnectionPool::return_connection(PooledConnectionHandle connection) {
  std::unique_lock lock(mutex_);
  if (idle_.size() < max_idle_) {
    idle_.push_back(std::move(connection));
    return;
  }
  lock.unlock();  // closing a connection may take a while
  // This closes the connection only if no other handle to it remains.
  connection.reset();
}

std::size_t QueueConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

TALQResult<PooledConnectionHandle> QueueConnectionPool::create_connection() {
  switch (backend_type_) {
    // Each call returns a fresh placeholder; nothing is shared between them.
    case TALQQueueBackendType::Memory: return std::make_shared<PlaceholderConnection>();
    case TALQQueueBackendType::Kafka: return fail(kafka_disabled_error());
    case TALQQueueBackendType::RabbitMQ: {
      auto connection = AmqpConnection::open(connection_string_);
      // The AMQP library's error is converted to a TALQ error by `rabbitmq_error`.
      if (!connection) return fail(rabbitmq_error(connection.error()));
      return std::make_shared<AmqpPooledConnection>(std::move(*connection));
    }
    case TALQQueueBackendType::Redis: {
      // An unparseable URL fails here, before any network activity.
      auto client = RedisClient::open(connection_string_);
      if (!client) return fail(std::move(client.error()));
      auto connection = RedisConnectionManager::connect(*client);
      if (!connection) return fail(std::move(connection.error()));
      return std::make_shared<RedisPooledConnection>(std::move(*connection));
    }
  }
  // Reached only for a backend value outside the cases above.
  return fail(TALQError::Config("unknown queue backend"));
}

}  // namespace talq
