#include "redis/redis_connection_manager.hpp"

namespace talq::redis {

TALQResult<std::shared_ptr<RedisConnectionManager>> RedisConnectionManager::connect(const RedisClient& client,
                                                                                    RedisConnectOptions options) {
  auto connection = client.connect_with_retries(options);
  if (!connection) return fail(std::move(connection.error()));
  return std::make_shared<RedisConnectionManager>(client.info(), std::move(options), std::move(*connection));
}

TALQResult<RedisReply> RedisConnectionManager::command(std::span<const std::string_view> args) {
  std::lock_guard lock(mutex_);
  // A connection the server has closed meanwhile (a restart, an idle
  // timeout) is replaced before the command goes out, so the command is not
  // lost to a stale socket.
  if (!connection_ || connection_->is_broken() || connection_->peer_closed()) {
    connection_.reset();
    auto fresh = RedisConnection::open(info_, options_);
    if (!fresh) return fail(std::move(fresh.error()));
    connection_.emplace(std::move(*fresh));
  }
  return connection_->command(args);
}

}  // namespace talq::redis
