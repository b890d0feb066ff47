// Database kinds and the database settings record. Description types only:
// the system opens no database connection and builds no SQL, and nothing
// creates or reads a TALQDatabaseConfig. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace talq {

enum class DatabaseType : std::uint8_t { Postgres, MySQL, SQLite };
inline constexpr std::array<std::string_view, 3> kDatabaseTypeNames = {"Postgres", "MySQL", "SQLite"};

struct TALQDatabaseConfig {
  DatabaseType database_type = DatabaseType::Postgres;
  std::string host;
  std::string database;
  std::string username;
  std::string password;  // description only: nothing reads or shows it
  std::uint16_t port = 0;
  std::uint32_t max_connections = 0;
  std::uint32_t min_connections = 0;
  std::uint64_t connect_timeout_secs = 0;
};

}  // namespace talq
