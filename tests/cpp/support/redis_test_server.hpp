// The Redis server of the tests.
//
// scripts/test starts one redis-server on loopback and names it in
// TALQTEST_REDIS_URL. Tests that need it derive their fixture from
// RedisServerTest: it skips the test with a clear message when the variable is
// unset, and leases the test a database of its own (tests run in parallel
// processes, and KEYS, DBSIZE and clearing see a whole database): a lease is a
// key "talq-test:lease:N" in database 0, set only if absent and expiring, so a
// crashed test frees its database after a while. The database is emptied
// before and after the test.
//
// RedisServerProcess runs a private redis-server, for tests that stop, pause
// and restart their server or configure it (a password).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "redis/redis.hpp"
#include "loopback.hpp"

extern char** environ;

namespace talq::testing {

inline std::optional<std::string> redis_test_url() {
  const char* url = std::getenv("TALQTEST_REDIS_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

inline constexpr const char* kRedisSkipMessage =
    "TALQTEST_REDIS_URL is not set: start a redis-server on loopback and name it there "
    "(scripts/test does both)";

class RedisServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto url = redis_test_url();
    if (!url) GTEST_SKIP() << kRedisSkipMessage;
    auto info = parse_redis_url(*url);
    ASSERT_TRUE(info) << "TALQTEST_REDIS_URL: " << info.error().display();
    server_ = *info;
    server_.db = 0;
    auto admin = RedisConnection::open(server_, {});
    ASSERT_TRUE(admin) << admin.error().display();
    admin_.emplace(std::move(*admin));

    const auto databases = admin_->command({"CONFIG", "GET", "databases"});
    int count = 16;
    if (databases && databases->elements.size() == 2) count = std::stoi(databases->elements[1].str);
    const std::string owner = std::to_string(::getpid());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (db_ == 0 && std::chrono::steady_clock::now() < give_up) {
      for (int db = 1; db < count && db_ == 0; ++db) {
        auto taken = admin_->command({"SET", lease_key(db), owner, "NX", "EX", "600"});
        ASSERT_TRUE(taken) << taken.error().display();
        if (!taken->is_nil()) db_ = db;
      }
      if (db_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(db_, 0) << "no free database on the test server";
    flush();
  }

  void TearDown() override {
    if (db_ == 0) return;
    flush();
    (void)admin_->command({"DEL", lease_key(db_)});
  }

  // The leased database's URL: the test server's with "/N".
  std::string url() const { return url_for(server_, db_); }
  RedisConnectionInfo info() const {
    auto info = server_;
    info.db = db_;
    return info;
  }
  // A connection to the leased database for the test's own checks.
  RedisConnection direct() const {
    auto connection = RedisConnection::open(info(), {});
    if (!connection) throw std::runtime_error(connection.error().display());
    return std::move(*connection);
  }

  static std::string url_for(const RedisConnectionInfo& server, std::int64_t db) {
    std::string url = "redis://";
    if (server.password) url += server.username + ":" + *server.password + "@";
    return url + server.address() + "/" + std::to_string(db);
  }

 private:
  static std::string lease_key(int db) { return "talq-test:lease:" + std::to_string(db); }

  void flush() {
    auto connection = direct();
    auto flushed = connection.command({"FLUSHDB"});
    ASSERT_TRUE(flushed) << flushed.error().display();
  }

  RedisConnectionInfo server_;
  std::optional<RedisConnection> admin_;
  int db_ = 0;
};

// A redis-server of the test's own on a free loopback port, without
// persistence. start() waits until it answers; stop() kills it; start() again
// brings it back on the same port.
class RedisServerProcess {
 public:
  explicit RedisServerProcess(std::vector<std::string> extra_args = {})
      : port_(free_loopback_port()), extra_args_(std::move(extra_args)) {}
  ~RedisServerProcess() { stop(); }
  RedisServerProcess(const RedisServerProcess&) = delete;
  RedisServerProcess& operator=(const RedisServerProcess&) = delete;

  // False when redis-server cannot be run here.
  bool start() {
    std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save",       "",       "--appendonly",        "no",     "--logfile",
                                     "/dev/null"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int status = ::posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
      pid_ = -1;
      return false;
    }
    RedisConnectionInfo info;
    info.host = "127.0.0.1";
    info.port = port_;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      // Any answer, an authentication error included, means it is up.
      if (auto connection = RedisConnection::open(info, {})) {
        if (connection->command({"PING"}) || !connection->is_broken()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Holds the server stopped (SIGSTOP) while it lives: connections still
  // open (the kernel accepts them) but nothing is answered. It always lets
  // the server go on when it goes, a failed assertion included.
  class Pause {
   public:
    explicit Pause(pid_t pid) : pid_(pid) {
      if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    ~Pause() {
      if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    pid_t pid_;
  };
  [[nodiscard]] std::unique_ptr<Pause> pause() const { return std::make_unique<Pause>(pid_); }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& userinfo = {}) const {
    return "redis://" + (userinfo.empty() ? std::string() : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
  }

 private:
  std::uint16_t port_;
  std::vector<std::string> extra_args_;
  pid_t pid_ = -1;
};

}  // namespace talq::testing
