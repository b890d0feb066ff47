// A Redis client: the parsed address of one server, from which connections
// are opened on demand. It holds no connection itself and is a plain value,
// cheap to copy and safe to share between threads.
//
//   auto client = RedisClient::open("redis://:secret@127.0.0.1:6379/2");
//   auto connection = client->connect_with_retries();   // a dedicated connection
//   auto shared = RedisConnectionManager::connect(*client);  // one shared by threads
//
// All failures are RedisError values carrying the client's text; the text
// never contains the URL (see mask_url_password for what may be logged).
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "redis/connection.hpp"
#include "redis/url.hpp"

namespace talq {

class RedisClient {
 public:
  // Parses the URL; nothing is contacted.
  static TALQResult<RedisClient> open(std::string_view url);

  const RedisConnectionInfo& info() const { return info_; }

  // A new connection of its own, one attempt.
  TALQResult<RedisConnection> connect(const RedisConnectOptions& options = {}) const {
    return RedisConnection::open(info_, options);
  }
  // A new connection of its own, trying again after growing pauses while
  // the network fails.
  TALQResult<RedisConnection> connect_with_retries(const RedisConnectOptions& options = {}) const {
    return RedisConnection::open_with_retries(info_, options);
  }

 private:
  explicit RedisClient(RedisConnectionInfo info) : info_(std::move(info)) {}

  RedisConnectionInfo info_;
};

inline TALQResult<RedisClient> RedisClient::open(std::string_view url) {
  auto info = parse_redis_url(url);
  if (!info) return fail(std::move(info.error()));
  return RedisClient(std::move(*info));
}

}  // namespace talq
