#include "redis/connection_manager.hpp"

#include <chrono>

namespace talq {

TALQResult<std::shared_ptr<RedisConnectionManager>> RedisConnectionManager::connect(const RedisClient& client,
                                                                                    RedisConnectOptions options) {
  auto connection = client.connect_with_retries(options);
  if (!connection) return fail(std::move(connection.error()));
  return std::make_shared<RedisConnectionManager>(client.info(), std::move(options), std::move(*connection));
}

TALQResult<RedisReply> RedisConnectionManager::command(std::span<const std::string_view> args) {
  const auto timeout = options_.command_timeout;
  const auto deadline = RedisConnection::deadline_after(timeout);
  // Nothing was sent.
  auto out_of_time = [&] {
    return TALQError::RedisError(
        fmt::format("timed out after {} ms waiting for the shared connection", timeout.count()));
  };
  {
    std::unique_lock lock(mutex_);
    const bool free = released_.wait_until(lock, deadline, [this] { return !in_use_; });
    if (!free || std::chrono::steady_clock::now() >= deadline) {
      // The release that woke this caller may have been the only one: the
      // next waiter is woken in its place, or it would wait out its time
      // beside a free connection.
      if (free) released_.notify_one();
      return fail(out_of_time());
    }
    in_use_ = true;
  }
  struct Release {
    RedisConnectionManager* self;
    ~Release() {
      {
        std::lock_guard lock(self->mutex_);
        self->in_use_ = false;
      }
      self->released_.notify_one();
    }
  } release{this};
  // A connection the server has closed meanwhile (a restart, an idle
  // timeout) is replaced before the command goes out, so the command is not
  // lost to a stale socket.
  if (!connection_ || connection_->is_broken() || connection_->peer_closed()) {
    connection_.reset();
    auto fresh = RedisConnection::open(info_, options_, deadline);
    // A connect cut short by the caller's deadline says so, not "timed out
    // after 3 ms".
    if (!fresh) return fail(std::chrono::steady_clock::now() >= deadline ? out_of_time() : std::move(fresh.error()));
    connection_.emplace(std::move(*fresh));
  }
  return connection_->command(args, deadline, timeout);
}

}  // namespace talq
