#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redis/redis.hpp"
#include "redis/connection_manager.hpp"
#include "redis/url.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_env.hpp"
#include "support/heap_usage.hpp"
#include "support/loopback.hpp"
#include "support/redis_fake_peer.hpp"
#include "support/redis_test_server.hpp"

namespace talq {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// --- URLs -------------------------------------------------------------------

TEST(RedisUrlTest, AcceptedForms) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string username;
    std::optional<std::string> password;
    std::int64_t db;
  };
  const Case cases[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, "", std::nullopt, 0},
      {"redis://localhost:6380/", "localhost", 6380, "", std::nullopt, 0},
      {"REDIS://cache.example:1/15", "cache.example", 1, "", std::nullopt, 15},
      {"redis://:secret@h", "h", 6379, "", "secret", 0},
      {"redis://alice:secret@h:7000/3", "h", 7000, "alice", "secret", 3},
      {"redis://alice@h", "h", 6379, "alice", std::nullopt, 0},
      {"redis://:p%40ss%3Aw%2Fd@h", "h", 6379, "", "p@ss:w/d", 0},
      {"redis://:p@ss@h", "h", 6379, "", "p@ss", 0},
      {"redis://[::1]:6390/2", "::1", 6390, "", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    auto info = parse_redis_url(c.url);
    ASSERT_TRUE(info) << c.url << ": " << info.error().display();
    EXPECT_EQ(info->host, c.host) << c.url;
    EXPECT_EQ(info->port, c.port) << c.url;
    EXPECT_EQ(info->username, c.username) << c.url;
    EXPECT_EQ(info->password, c.password) << c.url;
    EXPECT_EQ(info->db, c.db) << c.url;
  }
  EXPECT_EQ(parse_redis_url("redis://[::1]:6390")->address(), "[::1]:6390");
}

TEST(RedisUrlTest, RefusedFormsNameTheProblemNotTheUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "expected redis://host[:port][/db]"},
      {"not a url", "expected redis://host[:port][/db]"},
      {"rediss://:secret@h:6379", "TLS (rediss://) is not supported"},
      {"http://h", "unsupported scheme (only redis:// is supported)"},
      {"redis+unix:///tmp/s", "unsupported scheme (only redis:// is supported)"},
      {"redis://", "missing host"},
      {"redis://:secret@", "missing host"},
      {"redis://h:99999", "invalid port"},
      {"redis://h:0", "invalid port"},
      {"redis://h:", "invalid port"},
      {"redis://h:+1", "invalid port"},
      {"redis://h/x", "invalid database number"},
      {"redis://h/-1", "invalid database number"},
      {"redis://h/99999999999999999999", "invalid database number"},
      {"redis://h?db=1", "query and fragment parts are not supported"},
      {"redis://a b", "invalid character in the host"},
      {"redis://[::1", "unclosed '[' in the host"},
      {"redis://[zz]", "invalid IPv6 address"},
      {"redis://:%zz@h", "bad percent-encoding in the password"},
      {std::string("redis://h\0st", 12), "contains a NUL byte"},
      {"redis://" + std::string(10000, 'h'), "longer than 4096 bytes"},
      {"redis://" + std::string(254, 'h'), "host name too long"},
  };
  for (const auto& [url, reason] : cases) {
    auto info = parse_redis_url(url);
    ASSERT_FALSE(info) << url;
    EXPECT_EQ(info.error().kind(), TALQErrorKind::RedisError);
    EXPECT_EQ(info.error().text(), "invalid Redis URL: " + reason) << url;
  }
}

TEST(RedisUrlTest, MaskHidesEveryPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
      {"redis://:secret@h:6379/1", "redis://:***@h:6379/1"},
      {"redis://alice:secret@h", "redis://alice:***@h"},
      {"redis://alice@h:6379", "redis://alice@h:6379"},
      {"redis://:p@ss/w:rd@h", "redis://:***@h"},
      {"rediss://:secret@h", "rediss://:***@h"},
      {"user:secret@h", "user:***@h"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(mask_url_password(url), masked) << url;
}

// --- Typed replies ----------------------------------------------------------

TEST(RedisReplyTest, TypedReadings) {
  RedisReply nil;
  RedisReply text{RedisReplyType::String, 0, "h\xC3\xA9", {}};
  RedisReply bad_text{RedisReplyType::String, 0, "\xFF", {}};
  RedisReply one{RedisReplyType::Integer, 1, {}, {}};
  RedisReply zero{RedisReplyType::Integer, 0, {}, {}};
  RedisReply negative{RedisReplyType::Integer, -1, {}, {}};
  RedisReply list{RedisReplyType::Array, 0, {}, {text, text}};
  RedisReply mixed{RedisReplyType::Array, 0, {}, {text, one}};

  EXPECT_EQ(*RedisReply(nil).into_optional_text(), std::nullopt);
  EXPECT_EQ(*RedisReply(text).into_optional_text(), "h\xC3\xA9");
  EXPECT_EQ(RedisReply(bad_text).into_optional_text().error().text(), "unexpected reply: text is not valid UTF-8");
  EXPECT_EQ(*RedisReply(bad_text).into_optional_bytes(), "\xFF");
  EXPECT_EQ(RedisReply(one).into_optional_text().error().text(), "unexpected reply: expected string, got integer");
  EXPECT_TRUE(*one.to_bool());
  EXPECT_FALSE(*zero.to_bool());
  EXPECT_FALSE(text.to_bool());
  EXPECT_EQ(*one.to_u64(), 1u);
  EXPECT_EQ(negative.to_u64().error().text(), "unexpected reply: negative integer");
  EXPECT_EQ(RedisReply(list).into_text_list()->size(), 2u);
  EXPECT_TRUE(RedisReply(nil).into_text_list()->empty());
  EXPECT_EQ(RedisReply(mixed).into_text_list().error().text(),
            "unexpected reply: expected array of strings, got integer");
}

// --- Against a real server --------------------------------------------------

using RedisConnectionTest = testing::RedisServerTest;

TEST_F(RedisConnectionTest, CommandsAreBinarySafeAndRepliesTyped) {
  auto client = RedisClient::open(url());
  ASSERT_TRUE(client);
  auto connection = client->connect();
  ASSERT_TRUE(connection) << connection.error().display();

  const std::string keys[] = {"plain", "with space", "cr\r\nlf", std::string("nul\0inside", 10), "\xC3\xA9"};
  for (const auto& key : keys) {
    const std::string value = "v:" + key + std::string("\0\r\n*3\r\n", 7);
    ASSERT_TRUE(connection->command({"SET", key, value}));
    auto got = connection->command({"GET", key});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->type, RedisReplyType::String);
    EXPECT_EQ(got->str, value);
  }
  EXPECT_TRUE(connection->command({"GET", "absent"})->is_nil());
  EXPECT_TRUE(*connection->command({"EXISTS", "plain"})->to_bool());
  EXPECT_EQ(*connection->command({"DBSIZE"})->to_u64(), 5u);
  auto listed = connection->command({"KEYS", "pl*"});
  EXPECT_EQ(*std::move(*listed).into_text_list(), std::vector<std::string>{"plain"});
  EXPECT_EQ(connection->command({"PING"})->type, RedisReplyType::Status);

  // An error reply fails that command only.
  ASSERT_TRUE(connection->command({"RPUSH", "list", "a"}));
  auto wrong = connection->command({"GET", "list"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), TALQErrorKind::RedisError);
  EXPECT_EQ(wrong.error().text().rfind("WRONGTYPE", 0), 0u) << wrong.error().text();
  EXPECT_FALSE(connection->is_broken());
  EXPECT_TRUE(connection->command({"PING"}));
}

TEST_F(RedisConnectionTest, SelectsTheDatabaseOfTheUrl) {
  auto selected = RedisConnection::open(info(), {});
  ASSERT_TRUE(selected);
  ASSERT_TRUE(selected->command({"SET", "where", "leased"}));
  auto other_info = info();
  other_info.db = 0;
  auto other = RedisConnection::open(other_info, {});
  EXPECT_TRUE(other->command({"GET", "where"})->is_nil());

  other_info.db = 99999;
  auto missing = RedisConnection::open(other_info, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("could not select database 99999: ERR", 0), 0u) << missing.error().text();
}

TEST_F(RedisConnectionTest, BlockingCommandWaitsWithItsOwnTimeout) {
  RedisConnectOptions options;
  options.command_timeout = 100ms;
  auto connection = RedisConnection::open(info(), options);
  ASSERT_TRUE(connection);
  auto popped = connection->command({"BLPOP", "empty", "0.3"}, 2000ms);
  ASSERT_TRUE(popped) << popped.error().display();
  EXPECT_TRUE(popped->is_nil());
  // The default comes back for the next command.
  auto cut = connection->command({"BLPOP", "empty", "1"});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "no reply from the server within 100 ms; the command may have run");
}

TEST_F(RedisConnectionTest, LargeCommandsArriveWholeAndLeaveNoBufferBehind) {
  auto connection = RedisConnection::open(info(), {});
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->command({"PING"}));

  // One large value, and one command of many short arguments.
  const std::string large(std::size_t{8} << 20, 'v');
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) keys.push_back("absent:" + std::to_string(i));
  std::vector<std::string_view> del{"DEL"};
  del.insert(del.end(), keys.begin(), keys.end());
  const std::size_t before = testing::heap_bytes_in_use();
  ASSERT_TRUE(connection->command({"SET", "large", large}));
  ASSERT_TRUE(connection->command(std::span<const std::string_view>(del)));
  const std::size_t after = testing::heap_bytes_in_use();
  EXPECT_LT(after, before + (std::size_t{256} << 10)) << "heap in use went from " << before << " to " << after;
  auto got = connection->command({"GET", "large"});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->str == large);

  // Long and short arguments mixed, more pieces than one sendmsg takes.
  std::vector<std::string> items{"first"};
  for (int i = 0; i < 600; ++i) items.push_back(std::string(16 * 1024 + i, static_cast<char>('a' + i % 26)));
  items.push_back("last");
  std::vector<std::string_view> push{"RPUSH", "list"};
  push.insert(push.end(), items.begin(), items.end());
  ASSERT_TRUE(connection->command(std::span<const std::string_view>(push)));
  auto listed = connection->command({"LRANGE", "list", "0", "-1"});
  ASSERT_TRUE(listed) << listed.error().display();
  auto texts = std::move(*listed).into_text_list();
  ASSERT_TRUE(texts);
  EXPECT_TRUE(*texts == items);
}

TEST(RedisConnectTest, ClosedPortGivesUpAfterGrowingPauses) {
  RedisConnectionInfo info;
  info.host = "127.0.0.1";
  info.port = testing::free_loopback_port();
  const auto start = steady_clock::now();
  auto connection = RedisConnection::open_with_retries(info, {});
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(),
            "could not connect to " + info.address() + ": Connection refused (os error 111)");
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2500ms);

  // A single attempt fails at once.
  const auto single = steady_clock::now();
  EXPECT_FALSE(RedisConnection::open(info, {}));
  EXPECT_LT(steady_clock::now() - single, 200ms);
}

TEST(RedisConnectTest, UnresolvableHost) {
  RedisConnectionInfo info;
  info.host = "name.invalid";
  RedisConnectOptions options;
  options.retry_pauses.clear();
  auto connection = RedisConnection::open_with_retries(info, options);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text().rfind("could not resolve \"name.invalid\": ", 0), 0u)
      << connection.error().text();
}

// --- Connecting by a deadline (addresses from a fake resolver) ---------------

ResolvedAddress loopback_address(std::uint16_t port) {
  ResolvedAddress resolved;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  resolved.family = AF_INET;
  resolved.socktype = SOCK_STREAM;
  resolved.protocol = IPPROTO_TCP;
  std::memcpy(&resolved.address, &address, sizeof address);
  resolved.length = sizeof address;
  return resolved;
}

// The connection target and options these tests vary.
RedisConnectionInfo target(std::string host, std::uint16_t port = kDefaultRedisPort) {
  RedisConnectionInfo info;
  info.host = std::move(host);
  info.port = port;
  return info;
}

RedisConnectOptions options_with(std::shared_ptr<const Env> env, std::chrono::milliseconds connect_timeout = 1000ms) {
  RedisConnectOptions options;
  options.connect_timeout = connect_timeout;
  options.env = std::move(env);
  return options;
}

// A fake Env whose resolver gives these addresses for every name.
std::shared_ptr<testing::FakeEnv> env_resolving_to(std::vector<ResolvedAddress> addresses) {
  auto env = std::make_shared<testing::FakeEnv>();
  env->set_resolver([addresses](const std::string&, std::uint16_t) {
    return std::expected<std::vector<ResolvedAddress>, std::string>(addresses);
  });
  return env;
}

// A resolver that answers only once released (or after 30 s), counting its
// calls. Released when it goes, so no resolver thread outlives the test by
// much.
class HangingResolver {
 public:
  HangingResolver() = default;
  ~HangingResolver() { release(); }
  HangingResolver(const HangingResolver&) = delete;
  HangingResolver& operator=(const HangingResolver&) = delete;

  testing::FakeEnv::Resolver resolver() const {
    return [state = state_](const std::string&,
                            std::uint16_t) -> std::expected<std::vector<ResolvedAddress>, std::string> {
      std::unique_lock lock(state->mutex);
      ++state->calls;
      state->released.wait_for(lock, 30s, [&] { return state->open; });
      return std::unexpected(std::string("released"));
    };
  }
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    state_->released.notify_all();
  }
  int calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    int calls = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// "<prefix>N ms" with N at most `most` and not far below it (the time the
// call had, rounded up, less what went before the connect).
void expect_timed_out_text(const std::string& text, const std::string& prefix, int most) {
  ASSERT_TRUE(starts_with(text, prefix) && ends_with(text, " ms")) << text;
  const int n = std::stoi(text.substr(prefix.size()));
  EXPECT_LE(n, most) << text;
  EXPECT_GE(n, most - 50) << text;
}

// Every address blackholed (a listener whose accept queue is full): the
// deadline bounds the whole connect, not each address. One time left per
// address would take ten times as long.
TEST(RedisConnectDeadlineTest, AddressesShareTheTimeLeft) {
  testing::LoopbackListener listener(0);
  listener.fill_backlog();
  auto env = env_resolving_to(std::vector<ResolvedAddress>(10, loopback_address(listener.port())));
  const RedisConnectionInfo info = target("many.test", listener.port());
  const RedisConnectOptions options = options_with(env, 1000ms);

  const auto start = steady_clock::now();
  auto connection = RedisConnection::open(info, options, RedisConnection::deadline_after(300ms));
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(connection);
  expect_timed_out_text(connection.error().text(), "could not connect to " + info.address() + ": timed out after ",
                        300);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);  // 3 s before
}

// Without a deadline each address still gets the whole connect timeout, and
// the name is resolved on the caller's thread (none is started).
TEST(RedisConnectDeadlineTest, WithoutADeadlineEachAddressGetsTheConnectTimeout) {
  testing::LoopbackListener listener(0);
  listener.fill_backlog();
  auto env = env_resolving_to(std::vector<ResolvedAddress>(3, loopback_address(listener.port())));
  env->refuse_threads();
  const RedisConnectionInfo info = target("three.test", listener.port());
  const RedisConnectOptions options = options_with(env, 150ms);

  const auto start = steady_clock::now();
  auto connection = RedisConnection::open(info, options);
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(), "could not connect to " + info.address() + ": timed out after 150 ms");
  EXPECT_GE(took, 440ms);
  EXPECT_LT(took, 2000ms);
}

// Under a deadline an address still gets no more than the connect timeout,
// and one that fails at once leaves its time to the next.
TEST(RedisConnectDeadlineTest, EachAddressGetsAtMostTheConnectTimeout) {
  testing::LoopbackListener listener(0);
  listener.fill_backlog();
  testing::ScriptedPeer peer("+PONG\r\n");
  auto env = env_resolving_to({loopback_address(testing::free_loopback_port()), loopback_address(listener.port()),
                               loopback_address(peer.port())});
  const RedisConnectionInfo info = target("mixed.test", peer.port());
  const RedisConnectOptions options = options_with(env, 200ms);

  const auto start = steady_clock::now();
  auto connection = RedisConnection::open(info, options, RedisConnection::deadline_after(5000ms));
  const auto took = steady_clock::now() - start;
  ASSERT_TRUE(connection) << connection.error().display();
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2000ms);
  auto reply = connection->command({"PING"});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->str, "PONG");
}

// A resolver that never answers is given up at the deadline; a second
// attempt meanwhile waits for the same lookup instead of starting another.
TEST(RedisConnectDeadlineTest, ResolvingEndsAtTheDeadline) {
  HangingResolver hanging;
  auto env = std::make_shared<testing::FakeEnv>();
  env->set_resolver(hanging.resolver());
  RedisConnectionInfo info = target("slow.test");
  const RedisConnectOptions options = options_with(env);

  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = steady_clock::now();
    auto connection = RedisConnection::open(info, options, RedisConnection::deadline_after(300ms));
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(connection);
    expect_timed_out_text(connection.error().text(), "could not resolve \"slow.test\": timed out after ", 300);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms);
  }
  EXPECT_EQ(hanging.calls(), 1);

  // Once the lookup ends (late, its answer dropped), the next starts afresh.
  hanging.release();
  testing::ScriptedPeer peer("+PONG\r\n");
  info.port = peer.port();
  env->set_resolver([port = peer.port()](const std::string&, std::uint16_t) {
    return std::expected<std::vector<ResolvedAddress>, std::string>({loopback_address(port)});
  });
  ASSERT_TRUE(testing::eventually([&] {
    return static_cast<bool>(RedisConnection::open(info, options, RedisConnection::deadline_after(2000ms)));
  }));
  EXPECT_EQ(hanging.calls(), 1);
}

// Past the deadline an address still gets its start: a near peer that
// answers (or refuses) at once is taken at its word.
TEST(RedisConnectDeadlineTest, PastTheDeadlineANearPeerStillAnswers) {
  testing::ScriptedPeer peer("+PONG\r\n");
  RedisConnectionInfo info;
  info.host = "127.0.0.1";
  info.port = peer.port();
  RedisConnectOptions options;
  const auto past = steady_clock::now() - 1ms;
  auto connection = RedisConnection::open(info, options, past);
  ASSERT_TRUE(connection) << connection.error().display();

  info.port = testing::free_loopback_port();
  auto refused = RedisConnection::open(info, options, past);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(starts_with(refused.error().text(), "could not connect to " + info.address() + ": Connection refused"))
      << refused.error().text();
}

// A lookup still running when the process forks has no thread in the child:
// the child looks the name up afresh instead of waiting for that one.
TEST(RedisConnectDeadlineTest, AForkedChildResolvesAfresh) {
  if (!testing::kForkedChildMayStartThreads) GTEST_SKIP() << "the child needs a resolver thread";
  HangingResolver hanging;
  testing::ScriptedPeer peer("+PONG\r\n");
  auto env = std::make_shared<testing::FakeEnv>();
  env->set_resolver(hanging.resolver());
  const RedisConnectionInfo info = target("forked.test", peer.port());
  const RedisConnectOptions options = options_with(env);
  ASSERT_FALSE(RedisConnection::open(info, options, RedisConnection::deadline_after(100ms)));

  const std::string problem = testing::in_child_process([&]() -> std::string {
    env->set_resolver([port = peer.port()](const std::string&, std::uint16_t) {
      return std::expected<std::vector<ResolvedAddress>, std::string>({loopback_address(port)});
    });
    auto connection = RedisConnection::open(info, options, RedisConnection::deadline_after(2000ms));
    if (!connection) return connection.error().text();
    auto reply = connection->command({"PING"});
    return reply && reply->str == "PONG" ? "" : "no PONG";
  });
  EXPECT_EQ(problem, "");
  EXPECT_EQ(hanging.calls(), 1);
}

// Callers of a few names at once, each by its own deadline, while lookups of
// a name come and go: every call ends by its deadline (a slow lookup lasts
// far longer), with the resolver's answer or a timeout.
TEST(RedisConnectDeadlineTest, ConcurrentCallersShareLookups) {
  auto env = std::make_shared<testing::FakeEnv>();
  env->set_resolver([](const std::string& host, std::uint16_t) {
    if (host == "slow.test") std::this_thread::sleep_for(3s);
    return std::expected<std::vector<ResolvedAddress>, std::string>(std::unexpected(std::string("nx")));
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const RedisConnectOptions options = options_with(env);
      RedisConnectionInfo info;
      for (int i = 0; i < 30; ++i) {
        info.host = (i + t) % 2 ? "slow.test" : "fast.test";
        const auto deadline = RedisConnection::deadline_after(std::chrono::milliseconds(5 + (i % 7) * 10));
        auto connection = RedisConnection::open(info, options, deadline);
        const std::string prefix = "could not resolve \"" + info.host + "\": ";
        const bool answered = !connection && (connection.error().text() == prefix + "nx" ||
                                              starts_with(connection.error().text(), prefix + "timed out after "));
        if (!answered || steady_clock::now() > deadline + 1s) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A resolver that throws on the resolver thread fails the connect, with the
// same answer for every caller that waited for it.
TEST(RedisConnectDeadlineTest, ResolverThatThrowsFailsTheConnect) {
  auto env = std::make_shared<testing::FakeEnv>();
  env->set_resolver([](const std::string&, std::uint16_t) -> std::expected<std::vector<ResolvedAddress>, std::string> {
    std::this_thread::sleep_for(100ms);  // the second caller joins meanwhile
    throw std::runtime_error("broken");
  });
  const RedisConnectionInfo info = target("throws.test");
  const RedisConnectOptions options = options_with(env);
  auto open = [&] { return RedisConnection::open(info, options, RedisConnection::deadline_after(2000ms)); };
  auto second = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    return open();
  });
  auto first = open();
  auto later = second.get();
  for (const auto* connection : {&first, &later}) {
    ASSERT_FALSE(*connection);
    EXPECT_EQ(connection->error().text(), "could not resolve \"throws.test\": the resolver failed");
  }
}

// A name under a deadline needs a resolver thread; a numeric address does not.
TEST(RedisConnectDeadlineTest, ResolverThreadRefused) {
  testing::ScriptedPeer peer("+PONG\r\n");
  auto env = env_resolving_to({loopback_address(peer.port())});
  env->refuse_threads();
  RedisConnectionInfo info = target("named.test", peer.port());
  const RedisConnectOptions options = options_with(env);
  auto named = RedisConnection::open(info, options, RedisConnection::deadline_after(2000ms));
  ASSERT_FALSE(named);
  EXPECT_TRUE(
      starts_with(named.error().text(), "could not resolve \"named.test\": could not start a resolver thread: "))
      << named.error().text();

  info.host = "127.0.0.1";
  auto numeric = RedisConnection::open(info, options, RedisConnection::deadline_after(2000ms));
  ASSERT_TRUE(numeric) << numeric.error().display();
}

// A reconnect through the shared connection ends within the command timeout,
// whatever the resolver and the addresses do.
TEST(RedisConnectDeadlineTest, SharedConnectionReconnectsWithinTheCommandTimeout) {
  testing::LoopbackListener listener(0);
  listener.fill_backlog();
  HangingResolver hanging;
  const std::vector<ResolvedAddress> blackholes(10, loopback_address(listener.port()));
  for (bool hang : {false, true}) {
    auto peer = std::make_unique<testing::ScriptedPeer>("");
    auto env = env_resolving_to({loopback_address(peer->port())});
    const RedisConnectionInfo info = target("shared.test", peer->port());
    RedisConnectOptions options = options_with(env, 1000ms);
    options.command_timeout = 300ms;
    auto first = RedisConnection::open(info, options);
    ASSERT_TRUE(first) << first.error().display();
    RedisConnectionManager shared(info, options, std::move(*first));

    // The server goes; its name now leads nowhere.
    peer.reset();
    if (hang) {
      env->set_resolver(hanging.resolver());
    } else {
      env->set_resolver([blackholes](const std::string&, std::uint16_t) {
        return std::expected<std::vector<ResolvedAddress>, std::string>(blackholes);
      });
    }
    const auto start = steady_clock::now();
    auto reply = shared.command({"PING"});
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "timed out after 300 ms waiting for the shared connection") << hang;
    EXPECT_LT(took, 1500ms) << hang;  // 3 s for ten addresses before, and for ever for the resolver
  }
}

TEST(RedisPeerTest, SilentPeerTimesOutAndBreaksTheConnection) {
  testing::ScriptedPeer silent("");
  RedisConnectOptions options;
  options.command_timeout = 200ms;
  auto connection = RedisClient::open(silent.url())->connect(options);
  ASSERT_TRUE(connection) << connection.error().display();
  const auto start = steady_clock::now();
  auto reply = connection->command({"GET", "k"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "no reply from the server within 200 ms; the command may have run");
  EXPECT_LT(steady_clock::now() - start, 1s);
  EXPECT_TRUE(connection->is_broken());
  EXPECT_EQ(connection->command({"GET", "k"}).error().text(), "the connection is closed");
}

TEST(RedisPeerTest, GarbageIsAProtocolError) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  const std::string answers[] = {
      "hello\r\n", deep, "*-5\r\n",
      ",3.14\r\n",  // a RESP3 double
      "#t\r\n",     // a RESP3 boolean
  };
  for (const auto& answer : answers) {
    testing::ScriptedPeer peer(answer);
    auto connection = RedisClient::open(peer.url())->connect();
    ASSERT_TRUE(connection);
    auto reply = connection->command({"GET", "k"});
    ASSERT_FALSE(reply) << answer;
    EXPECT_EQ(reply.error().text().rfind("protocol error: ", 0), 0u) << reply.error().text();
    EXPECT_TRUE(connection->is_broken());
  }
}

TEST(RedisPeerTest, ReplyStringsAreBounded) {
  RedisConnectOptions options;
  options.max_reply_string_bytes = 64 * 1024;

  // A string of exactly the bound is read whole.
  const std::string fitting(64 * 1024, 'y');
  testing::ScriptedPeer fair("$65536\r\n" + fitting + "\r\n");
  auto connection = RedisClient::open(fair.url())->connect(options);
  ASSERT_TRUE(connection);
  auto reply = connection->command({"GET", "k"});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_TRUE(reply->str == fitting);

  // A peer that announces a huge string and keeps sending, or sends a line
  // that never ends, is cut off once the bound is passed, long before the
  // command's deadline.
  const std::string answers[] = {"$2000000000\r\n" + std::string(std::size_t{1} << 20, 'x'),
                                 "+" + std::string(std::size_t{1} << 20, 'x')};
  for (const auto& answer : answers) {
    testing::ScriptedPeer peer(answer);
    auto cut = RedisClient::open(peer.url())->connect(options);
    ASSERT_TRUE(cut);
    const auto start = steady_clock::now();
    auto refused = cut->command({"GET", "k"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "protocol error: a reply string longer than 65536 bytes");
    EXPECT_LT(steady_clock::now() - start, 2s);
    EXPECT_TRUE(cut->is_broken());
  }
}

// The bound of one string holds for a whole reply tree: a peer that
// announces a huge array and floods small values is cut off once the tree
// it built holds the bound, long before the deadline.
TEST(RedisPeerTest, ReplyTreesAreBounded) {
  RedisConnectOptions options;
  options.max_reply_string_bytes = 1 << 20;
  options.command_timeout = 10s;
  const std::string expected =
      "protocol error: a reply larger than " + std::to_string((1 << 20) + 64 * 1024) + " bytes";
  const std::pair<std::string, std::string> floods[] = {
      {"*2147483647\r\n", "*0\r\n"},  // empty arrays: four bytes on the wire, a node in memory
      {"*2147483647\r\n", ":1\r\n"},
      {"*2147483647\r\n", "$1\r\nx\r\n"},
      {"*3\r\n:1\r\n*2147483647\r\n", "*0\r\n"},  // nested
  };
  for (const auto& [prefix, chunk] : floods) {
    testing::StreamingRedisPeer peer(prefix, chunk, 0ms);
    auto connection = RedisClient::open(peer.url())->connect(options);
    ASSERT_TRUE(connection);
    const auto start = steady_clock::now();
    auto refused = connection->command({"KEYS", "*"});
    ASSERT_FALSE(refused) << chunk;
    EXPECT_EQ(refused.error().text(), expected) << chunk;
    EXPECT_LT(steady_clock::now() - start, 5s) << chunk;
    EXPECT_TRUE(connection->is_broken());
    // The bound is met after about a megabyte on the wire; the rest is what
    // the socket buffers took meanwhile.
    EXPECT_LT(peer.bytes_sent(), std::uint64_t{64} << 20) << chunk;
  }

  // A tree under the bound is read whole (5000 elements hold about 600 kB).
  std::string many = "*5000\r\n";
  for (int i = 0; i < 5000; ++i) many += ":" + std::to_string(i) + "\r\n";
  testing::ScriptedPeer fair(many);
  auto connection = RedisClient::open(fair.url())->connect(options);
  ASSERT_TRUE(connection);
  auto reply = connection->command({"KEYS", "*"});
  ASSERT_TRUE(reply) << reply.error().display();
  ASSERT_EQ(reply->elements.size(), 5000u);
  EXPECT_EQ(reply->elements[4999].integer, 4999);
}

// The reply timeout is for the whole reply, not for each read: a peer that
// sends a byte now and then does not stretch the command.
TEST(RedisPeerTest, DrippingPeerCannotStretchTheCommand) {
  testing::StreamingRedisPeer drip("", "+", 700ms);
  RedisConnectOptions options;
  options.command_timeout = 1000ms;
  auto connection = RedisClient::open(drip.url())->connect(options);
  ASSERT_TRUE(connection);
  const auto start = steady_clock::now();
  auto reply = connection->command({"GET", "k"});
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "no reply from the server within 1000 ms; the command may have run");
  EXPECT_GE(took, 990ms);
  EXPECT_LT(took, 1350ms);  // one wait per byte would end at 1400 ms
  EXPECT_TRUE(connection->is_broken());
}

TEST(RedisPeerTest, ExtraReplyBreaksTheConnectionAfterTheFirst) {
  testing::ScriptedPeer peer("+OK\r\n+SURPRISE\r\n");
  auto connection = RedisClient::open(peer.url())->connect();
  ASSERT_TRUE(connection);
  auto reply = connection->command({"PING"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->str, "OK");
  EXPECT_TRUE(connection->is_broken());
}

TEST(RedisPeerTest, PeerThatClosesAtOnce) {
  RedisConnectOptions options;
  auto server = std::make_unique<testing::ScriptedPeer>("");
  auto connection = RedisClient::open(server->url())->connect(options);
  ASSERT_TRUE(connection);
  server.reset();  // closes the accepted connection
  // The command may have gone out whole before the client saw the close.
  auto reply = connection->command({"PING"});
  ASSERT_FALSE(reply);
  const std::string& text = reply.error().text();
  EXPECT_TRUE(text == "the server closed the connection before its reply; the command may have run" ||
              (starts_with(text, "could not read the reply from the server: ") &&
               ends_with(text, "; the command may have run")) ||
              starts_with(text, "could not send to the server"))
      << text;
}

// A command that went out whole, then lost its connection before the reply,
// may have run: the error says so, as a reply timeout does.
TEST(RedisPeerTest, ConnectionLostBeforeTheReplyMayHaveRun) {
  const std::pair<testing::ScriptedPeer::Then, std::string> cases[] = {
      {testing::ScriptedPeer::Then::Close,
       "the server closed the connection before its reply; the command may have run"},
      {testing::ScriptedPeer::Then::Reset,
       "could not read the reply from the server: Connection reset by peer (os error 104); the command may have "
       "run"},
  };
  for (const auto& [mode, expected] : cases) {
    testing::ScriptedPeer peer("", mode);
    auto connection = RedisClient::open(peer.url())->connect();
    ASSERT_TRUE(connection) << connection.error().display();
    auto reply = connection->command({"INCR", "counter"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), expected);
    EXPECT_TRUE(connection->is_broken());
    // The peer had the whole command before it hung up.
    EXPECT_EQ(peer.requests(), std::vector<std::string>{"*2\r\n$4\r\nINCR\r\n$7\r\ncounter\r\n"});
  }
}

// A command cut off while it was being sent never reached the server whole:
// its error keeps the plain wording (sending it again is safe).
TEST(RedisPeerTest, ConnectionLostWhileSendingCannotHaveRun) {
  testing::ScriptedPeer peer("", testing::ScriptedPeer::Then::Reset);
  auto connection = RedisClient::open(peer.url())->connect();
  ASSERT_TRUE(connection) << connection.error().display();
  // More than the socket buffers of both ends hold: the reset comes while
  // the client is still sending.
  const std::string large(std::size_t{64} << 20, 'v');
  auto reply = connection->command({"SET", "k", large});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(starts_with(reply.error().text(), "could not send to the server: ")) << reply.error().text();
  EXPECT_EQ(reply.error().text().find("may have run"), std::string::npos) << reply.error().text();
  EXPECT_TRUE(connection->is_broken());
}

TEST(RedisAuthTest, PasswordAndUser) {
  testing::RedisServerProcess server({"--requirepass", "s3cret"});
  if (!server.start()) GTEST_SKIP() << "redis-server cannot be run here";

  auto good = RedisClient::open(server.url(":s3cret"))->connect();
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_TRUE(good->command({"PING"}));
  auto with_user = RedisClient::open(server.url("default:s3cret"))->connect();
  ASSERT_TRUE(with_user) << with_user.error().display();

  auto wrong = RedisClient::open(server.url(":nope"))->connect_with_retries();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text().rfind("authentication failed: WRONGPASS", 0), 0u) << wrong.error().text();
  EXPECT_EQ(wrong.error().text().find("nope"), std::string::npos);

  // Without a password the connection opens; its commands are refused.
  auto anonymous = RedisClient::open(server.url())->connect();
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->command({"GET", "k"}).error().text().rfind("NOAUTH", 0), 0u);
}

// --- The shared, self-repairing connection -----------------------------------

TEST(RedisConnectionManagerTest, SurvivesAServerRestart) {
  testing::RedisServerProcess server;
  if (!server.start()) GTEST_SKIP() << "redis-server cannot be run here";
  auto manager = RedisConnectionManager::connect(*RedisClient::open(server.url()));
  ASSERT_TRUE(manager) << manager.error().display();
  auto& shared = **manager;
  ASSERT_TRUE(shared.command({"SET", "k", "v"}));

  // Restarted between two commands: the stale socket is noticed and replaced,
  // the command is not lost.
  server.stop();
  ASSERT_TRUE(server.start());
  auto after_restart = shared.command({"SET", "k", "again"});
  EXPECT_TRUE(after_restart) << after_restart.error().display();

  // Down: commands fail with the connection error, at once.
  server.stop();
  const auto start = steady_clock::now();
  auto down = shared.command({"GET", "k"});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(),
            "could not connect to 127.0.0.1:" + std::to_string(server.port()) + ": Connection refused (os error 111)");
  EXPECT_LT(steady_clock::now() - start, 500ms);

  // Up again: the same manager works.
  ASSERT_TRUE(server.start());
  auto back = shared.command({"GET", "k"});
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back->is_nil());  // a fresh server without persistence
}

// Threads queued on one shared connection to a server that stopped
// answering each give up after about the command timeout: the wait for the
// lock, a reconnect and the reply share one budget.
TEST(RedisConnectionManagerTest, QueuedCallersWaitAboutOneTimeoutEach) {
  testing::RedisServerProcess server;
  if (!server.start()) GTEST_SKIP() << "redis-server cannot be run here";
  RedisConnectOptions options;
  options.command_timeout = 400ms;
  auto manager = RedisConnectionManager::connect(*RedisClient::open(server.url()), options);
  ASSERT_TRUE(manager) << manager.error().display();
  ASSERT_TRUE((*manager)->command({"SET", "k", "v"}));
  {
    auto paused = server.pause();
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<steady_clock::duration> took(kThreads);
    std::vector<std::string> errors(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const auto start = steady_clock::now();
        auto reply = (*manager)->command({"SET", "k", std::to_string(t)});
        took[t] = steady_clock::now() - start;
        errors[t] = reply ? "succeeded" : reply.error().text();
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      // The reply's wait, the lock's, or none left to send (nothing sent).
      EXPECT_TRUE(errors[t] == "no reply from the server within 400 ms; the command may have run" ||
                  errors[t] == "timed out after 400 ms waiting for the shared connection" ||
                  errors[t] == "timed out sending to the server after 400 ms")
          << errors[t];
      // In line, the last would wait eight timeouts (3.2 s).
      EXPECT_LT(took[t], 1200ms) << "thread " << t;
    }
  }
  // Going on, the server answers a new connection.
  auto back = (*manager)->command({"GET", "k"});
  ASSERT_TRUE(back) << back.error().display();
}

using RedisConnectionManagerServerTest = testing::RedisServerTest;

TEST_F(RedisConnectionManagerServerTest, ThreadsGetTheirOwnReplies) {
  auto manager = RedisConnectionManager::connect(*RedisClient::open(url()));
  ASSERT_TRUE(manager);
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = "t" + std::to_string(t);
        const std::string value = key + ":" + std::to_string(i);
        if (!(*manager)->command({"SET", key, value})) ++wrong[t];
        auto got = (*manager)->command({"GET", key});
        if (!got || got->str != value) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace talq
