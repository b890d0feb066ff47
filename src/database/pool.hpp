// The connection pool's description. The system opens no connection and
// nothing creates a TALQDatabasePool. Plain value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "database/config.hpp"

namespace talq {

struct TALQDatabasePool {
  std::string name;
  std::string host;
  std::string database;
  std::string username;
  std::uint32_t max_connections = 0;
  std::uint32_t min_connections = 0;
  std::shared_ptr<const TALQDatabaseConfig> config;
  std::shared_ptr<std::atomic<std::uint64_t>> active_connections;
  std::shared_ptr<std::atomic<std::uint64_t>> idle_connections;
};

}  // namespace talq
