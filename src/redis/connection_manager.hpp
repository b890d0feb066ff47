// One connection to a Redis server shared by every thread of its owners, and
// kept alive: when it breaks (the server went away, restarted, timed out or
// answered garbage) the next command opens a new one.
//
// It connects at once, with the retries of its options, so creating one fails
// when the server cannot be reached. Later, a command that finds the
// connection broken makes one new attempt; when that fails the command fails
// with the connection error, and the one after tries again. Commands are sent
// one at a time under a mutex, each caller getting its own reply. A command
// that was cut off by a broken connection is not sent again: the server may
// have run it.
//
// A caller's whole wait is bounded by the command timeout: waiting for the
// mutex, reconnecting (resolving the host and every address tried included)
// and the reply all come out of that one budget, so threads queued behind a
// server that stopped answering each give up after about the timeout rather
// than one timeout per thread ahead of them.
//
// Thread-safe; held through a shared_ptr by all its users.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "redis/redis.hpp"
#include "redis/connection.hpp"

namespace talq {

class RedisConnectionManager {
 public:
  static TALQResult<std::shared_ptr<RedisConnectionManager>> connect(const RedisClient& client,
                                                                     RedisConnectOptions options = {});

  TALQResult<RedisReply> command(std::span<const std::string_view> args);
  TALQResult<RedisReply> command(std::initializer_list<std::string_view> args) {
    return command(std::span<const std::string_view>(args.begin(), args.size()));
  }

  const RedisConnectionInfo& info() const { return info_; }

  RedisConnectionManager(RedisConnectionInfo info, RedisConnectOptions options, RedisConnection connection)
      : info_(std::move(info)), options_(std::move(options)), connection_(std::move(connection)) {}

 private:
  const RedisConnectionInfo info_;
  const RedisConnectOptions options_;
  // The connection is taken by one caller at a time: `in_use_` (guarded by
  // mutex_) says it is out, and callers wait for its release with their
  // deadline. (A condition variable rather than a timed mutex: its wait
  // with a deadline is one the thread sanitizer understands.)
  std::mutex mutex_;
  std::condition_variable released_;
  bool in_use_ = false;
  std::optional<RedisConnection> connection_;  // used only by the caller that took it
};

}  // namespace talq
