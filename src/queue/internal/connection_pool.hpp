// Opens broker connections for one queue backend and keeps a bounded list
// of idle ones for reuse.
//
// The caller's order is get_connection, use, return_connection; a connection
// that is dropped instead of returned simply closes. The maximum bounds only
// the idle list (connections that are out are not counted), and a maximum
// of zero forbids opening any. Safe to call from any thread; calls are
// served one at a time, a slow connect included.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "queue/config.hpp"

namespace talq {

enum class PooledConnectionKind : std::uint8_t { Placeholder, Amqp, Redis };

// A connection of some backend; whoever drops the last handle closes it.
class PooledConnection {
 public:
  virtual ~PooledConnection() = default;
  virtual PooledConnectionKind kind() const = 0;
};

using PooledConnectionHandle = std::shared_ptr<PooledConnection>;

class AmqpConnection;
class RedisConnectionManager;

// An open broker connection (with its I/O thread), no channel yet.
class AmqpPooledConnection final : public PooledConnection {
 public:
  explicit AmqpPooledConnection(std::shared_ptr<AmqpConnection> connection) : connection_(std::move(connection)) {}
  PooledConnectionKind kind() const override { return PooledConnectionKind::Amqp; }
  const std::shared_ptr<AmqpConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<AmqpConnection> connection_;
};

class QueueConnectionPool {
 public:
  // Opens nothing.
  QueueConnectionPool(TALQQueueBackendType backend_type, std::string connection_string, std::size_t max_idle);

  // The most recently returned idle connection, else a new one.
  TALQResult<PooledConnectionHandle> get_connection();
  // Keeps the connection while fewer than the maximum are idle, else drops it.
  void return_connection(PooledConnectionHandle connection);

  TALQQueueBackendType backend_type() const { return backend_type_; }
  std::size_t max_idle() const { return max_idle_; }
  std::size_t idle_count() const;

 private:
  TALQResult<PooledConnectionHandle> create_connection();

  const std::string connection_string_;
  const std::size_t max_idle_;
  const TALQQueueBackendType backend_type_;
  mutable std::mutex mutex_;
  std::vector<PooledConnectionHandle> idle_;
};

// A shared Redis connection that reconnects by itself.
class RedisPooledConnection final : public PooledConnection {
 public:
  explicit RedisPooledConnection(std::shared_ptr<RedisConnectionManager> connection)
      : connection_(std::move(connection)) {}
  PooledConnectionKind kind() const override { return PooledConnectionKind::Redis; }
  const std::shared_ptr<RedisConnectionManager>& connection() const { return connection_; }

 private:
  std::shared_ptr<RedisConnectionManager> connection_;
};

// The refusal of the Kafka backend, which this build does not carry.
TALQError kafka_disabled_error();

}  // namespace talq
