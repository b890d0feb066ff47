#include <gtest/gtest.h>

#include <thread>

#include "queue/config.hpp"
#include "queue/internal/connection_pool.hpp"
#include "queue/queue.hpp"

namespace talq {
namespace {

constexpr std::string_view kKafkaText =
    "Configuration error: Kafka support is disabled. Enable the 'kafka' feature to use Kafka backend.";

TEST(QueueConfig, DefaultsAndBackendNames) {
  const auto module_default = TALQQueueConfig::defaults();
  EXPECT_EQ(module_default.producer_timeout_ms, 30000u);
  const auto python_default = TALQQueueConfig::with_memory_backend();
  EXPECT_TRUE(python_default.enabled);
  EXPECT_EQ(python_default.backend_type, TALQQueueBackendType::Memory);
  EXPECT_EQ(python_default.connection_string, "memory://localhost");
  EXPECT_EQ(python_default.max_connections, 10u);
  EXPECT_EQ(python_default.message_max_size, 1048576u);
  EXPECT_EQ(python_default.consumer_timeout_ms, 30000u);
  EXPECT_EQ(python_default.producer_timeout_ms, 5000u);
  EXPECT_FALSE(python_default.dead_letter_config);
  const auto redis = TALQQueueConfig::with_redis_backend("redis://:secret@h:1/0");
  EXPECT_EQ(redis.backend_type, TALQQueueBackendType::Redis);
  EXPECT_EQ(redis.connection_string, "redis://:secret@h:1/0");
  EXPECT_EQ(redis.producer_timeout_ms, 5000u);

  // clang-format off
  const std::pair<std::string, TALQQueueBackendType> cases[] = {
      {"REDIS", TALQQueueBackendType::Redis},       {"RabbitMQ", TALQQueueBackendType::RabbitMQ},
      {"kafka", TALQQueueBackendType::Kafka},       {"\xE2\x84\xAA" "afka", TALQQueueBackendType::Kafka},  // Kelvin sign
      {"memory", TALQQueueBackendType::Memory},     {"rabbit", TALQQueueBackendType::Memory},
      {"redis ", TALQQueueBackendType::Memory},     {"", TALQQueueBackendType::Memory},
      {"R\xC3\x89" "DIS", TALQQueueBackendType::Memory}, {std::string(1000, 'K'), TALQQueueBackendType::Memory},
      {"\xFF" "redis", TALQQueueBackendType::Memory},
  };
  // clang-format on
  for (const auto& [text, type] : cases) EXPECT_EQ(queue_backend_type_from_string(text), type) << text;
  EXPECT_EQ(queue_backend_type_name(TALQQueueBackendType::RabbitMQ), "RabbitMQ");
}

TEST(QueueConnectionPool, MaximumZeroOpensNothingAndKeepsNothing) {
  QueueConnectionPool pool(TALQQueueBackendType::Memory, "memory://localhost", 0);
  auto refused = pool.get_connection();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TALQErrorKind::Other);
  EXPECT_EQ(refused.error().display(), "Connection pool exhausted");

  QueueConnectionPool other(TALQQueueBackendType::Memory, "", 1);
  pool.return_connection(*other.get_connection());
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST(QueueConnectionPool, KeepsUpToTheMaximumLastReturnedFirst) {
  QueueConnectionPool pool(TALQQueueBackendType::Memory, "memory://localhost", 2);
  auto a = *pool.get_connection();
  auto b = *pool.get_connection();
  auto c = *pool.get_connection();
  EXPECT_EQ(a->kind(), PooledConnectionKind::Placeholder);
  EXPECT_NE(a, b);
  pool.return_connection(a);
  pool.return_connection(b);
  pool.return_connection(c);
  EXPECT_EQ(pool.idle_count(), 2u);
  EXPECT_EQ(*pool.get_connection(), b);
  EXPECT_EQ(*pool.get_connection(), a);
  EXPECT_NE(*pool.get_connection(), c);  // dropped, so a new one

  QueueConnectionPool kafka(TALQQueueBackendType::Kafka, "kafka://x", 5);
  auto refused = kafka.get_connection();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TALQErrorKind::Config);
  EXPECT_EQ(refused.error().display(), kKafkaText);
}

TEST(QueueManager, CreatesSharesListsAndDeletesMemoryQueues) {
  TALQQueueManager manager(TALQQueueConfig::defaults());
  EXPECT_EQ(manager.pool(), nullptr);
  auto first = manager.create_queue("jobs");
  auto second = manager.create_queue("jobs");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(manager.list_queues(), std::vector<std::string>{"jobs"});
  EXPECT_EQ(manager.get_queue("jobs"), *first);
  EXPECT_EQ(manager.get_queue("other"), nullptr);

  ASSERT_TRUE((*(*first)->create_producer())->send(TALQQueueMessage::create("x")));
  ASSERT_TRUE(manager.delete_queue("never-created"));
  ASSERT_TRUE(manager.delete_queue("jobs"));
  EXPECT_EQ(manager.get_queue("jobs"), nullptr);
  EXPECT_EQ((*first)->get_stats()->message_count, 0u);  // deletion emptied it
  auto rebuilt = manager.create_queue("jobs");
  EXPECT_NE(*rebuilt, *first);
}

TEST(QueueManager, OneNameCreatedFromTwoThreadsIsOneQueue) {
  TALQQueueManager manager(TALQQueueConfig::defaults());
  for (int round = 0; round < 50; ++round) {
    const std::string name = "q" + std::to_string(round);
    std::shared_ptr<TALQQueue> a, b;
    std::thread t1([&] { a = *manager.create_queue(name); });
    std::thread t2([&] { b = *manager.create_queue(name); });
    t1.join();
    t2.join();
    ASSERT_EQ(a, b);
  }
  EXPECT_EQ(manager.list_queues().size(), 50u);
}

TEST(QueueManager, KafkaIsRefusedAndThePoolKeepsTenWhateverTheConfiguration) {
  TALQQueueConfig kafka;
  kafka.backend_type = TALQQueueBackendType::Kafka;
  TALQQueueManager manager(kafka);
  EXPECT_EQ(manager.pool(), nullptr);
  auto refused = manager.create_queue("k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kKafkaText);
  EXPECT_TRUE(manager.list_queues().empty());

  TALQQueueConfig redis = TALQQueueConfig::with_redis_backend("redis://127.0.0.1:1");
  redis.max_connections = 1;
  TALQQueueManager pooled(redis);
  ASSERT_NE(pooled.pool(), nullptr);
  EXPECT_EQ(pooled.pool()->max_idle(), 10u);
  EXPECT_EQ(pooled.pool()->backend_type(), TALQQueueBackendType::Redis);
}

TEST(QueueManager, PythonAdaptersGiveTheNameExistenceAndPrefixedErrors) {
  TALQQueueManager memory(TALQQueueConfig::defaults());
  EXPECT_EQ(*memory.create_queue_impl("jobs"), "jobs");
  EXPECT_EQ(*memory.create_queue_impl("jobs"), "jobs");
  EXPECT_TRUE(memory.get_queue_impl("jobs"));
  EXPECT_FALSE(memory.get_queue_impl("nope"));
  EXPECT_EQ(memory.list_queues_impl(), std::vector<std::string>{"jobs"});
  EXPECT_TRUE(memory.delete_queue_impl("jobs"));
  EXPECT_TRUE(memory.delete_queue_impl("jobs"));

  TALQQueueConfig kafka;
  kafka.backend_type = TALQQueueBackendType::Kafka;
  TALQQueueManager refusing(kafka);
  auto refused = refusing.create_queue_impl("k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Failed to create queue: " + std::string(kKafkaText));

  auto module = TALQQueueModule::create(TALQQueueConfig::defaults());
  ASSERT_TRUE(module);
  EXPECT_EQ(module->manager()->config().producer_timeout_ms, 30000u);
}

}  // namespace
}  // namespace talq
