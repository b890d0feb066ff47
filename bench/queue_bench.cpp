// Queue paths that Python cannot reach: the memory backend's send, receive
// and ack, the message codec, memory per waiting message, and the RabbitMQ
// backend's confirmed send, receive and ack and memory per unacknowledged
// delivery (these need TALQTEST_AMQP_URL and are skipped without it), and
// the Redis list backend's send and receive (TALQTEST_REDIS_URL).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALQ_BUILD_BENCH=ON
//   cmake --build build/bench --target queue_bench
// bench/queue.py runs these beside the Python peers (bench/run runs them all).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>

#include "base/uuid.hpp"
#include "queue/backends/memory_backend.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "queue/backends/redis_backend.hpp"
#include "queue/internal/message_codec.hpp"

namespace {

using namespace talq;

const std::string kPayload(100, 'x');

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The message is made once (its id too) and copied into each send, as the
// peer appends one prepared message: the queue's work, not the id's.
void BM_MemorySendReceiveAck(benchmark::State& state) {
  TALQMemoryQueue queue("bench");
  auto producer = *queue.create_producer();
  auto consumer = *queue.create_consumer("c");
  const auto made = TALQQueueMessage::create(kPayload);
  for (auto _ : state) {
    (void)producer->send(made);
    auto message = *consumer->receive();
    (void)consumer->ack(message->id);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_MemorySendReceiveAck);

// Acks of range(0) messages in flight, in the receive order or its reverse:
// time per ack (the items processed are the acks).
void ack_in_flight(benchmark::State& state, bool newest_first) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  TALQMemoryQueue queue("bench");
  auto producer = *queue.create_producer();
  auto consumer = *queue.create_consumer("c");
  std::vector<std::string> ids;
  for (auto _ : state) {
    state.PauseTiming();
    ids.clear();
    for (std::size_t i = 0; i < in_flight; ++i) (void)producer->send(TALQQueueMessage::create(kPayload));
    for (std::size_t i = 0; i < in_flight; ++i) ids.push_back((*consumer->receive())->id);
    if (newest_first) std::reverse(ids.begin(), ids.end());
    state.ResumeTiming();
    for (const auto& id : ids) (void)consumer->ack(id);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in_flight));
}

void BM_MemoryAckNewestFirst(benchmark::State& state) { ack_in_flight(state, true); }
BENCHMARK(BM_MemoryAckNewestFirst)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_MemoryAckOldestFirst(benchmark::State& state) { ack_in_flight(state, false); }
BENCHMARK(BM_MemoryAckOldestFirst)->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_EncodeMessage(benchmark::State& state) {
  const auto message = TALQQueueMessage::create(kPayload);
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)encode_message(message, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeMessage);

void BM_DecodeMessage(benchmark::State& state) {
  const std::string json = *encode_message(TALQQueueMessage::create(kPayload));
  for (auto _ : state) benchmark::DoNotOptimize(decode_message(json));
}
BENCHMARK(BM_DecodeMessage);

// Heap bytes per waiting message, 100,000 messages of 100 bytes.
void BM_MemoryWaitingBytes(benchmark::State& state) {
  constexpr int kMessages = 100'000;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    TALQMemoryQueue queue("bench");
    auto producer = *queue.create_producer();
    for (int i = 0; i < kMessages; ++i) (void)producer->send(TALQQueueMessage::create(kPayload));
    state.counters["bytes_per_message"] = static_cast<double>(heap_in_use() - before) / kMessages;
  }
}
BENCHMARK(BM_MemoryWaitingBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

std::shared_ptr<TALQRabbitMQQueue> rabbit_queue(benchmark::State& state) {
  const char* url = std::getenv("TALQTEST_AMQP_URL");
  if (url == nullptr) {
    state.SkipWithError("TALQTEST_AMQP_URL is not set");
    return nullptr;
  }
  auto queue = TALQRabbitMQQueue::create("talq-bench-" + TALQUuid::generate_v4().text(), url);
  if (!queue) {
    state.SkipWithError(queue.error().display().c_str());
    return nullptr;
  }
  return *queue;
}

// One message per send; the queue is deleted at the end.
void send_one_by_one(benchmark::State& state, TALQQueue& queue) {
  auto producer = *queue.create_producer();
  for (auto _ : state) {
    if (!producer->send(TALQQueueMessage::create(kPayload))) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
  (void)queue.delete_queue();
}

// Each send waits for the broker's confirm.
void BM_RabbitSendConfirmed(benchmark::State& state) {
  if (auto queue = rabbit_queue(state)) send_one_by_one(state, *queue);
}
BENCHMARK(BM_RabbitSendConfirmed)->UseRealTime();

// Receive and ack of messages sent beforehand in batches of 1000 (the
// sending is not timed); the queue is deleted at the end.
void receive_and_ack(benchmark::State& state, TALQQueue& queue) {
  auto producer = *queue.create_producer();
  auto consumer = *queue.create_consumer("bench");
  std::int64_t waiting = 0;
  for (auto _ : state) {
    if (waiting == 0) {
      state.PauseTiming();
      std::vector<TALQQueueMessage> batch;
      for (int i = 0; i < 1000; ++i) batch.push_back(TALQQueueMessage::create(kPayload));
      (void)producer->send_batch(std::move(batch));
      waiting = 1000;
      state.ResumeTiming();
    }
    auto message = consumer->receive();
    if (!message || !*message) {
      state.SkipWithError("receive gave no message");
      break;
    }
    (void)consumer->ack((*message)->id);
    --waiting;
  }
  state.SetItemsProcessed(state.iterations());
  consumer.reset();
  (void)queue.delete_queue();
}

void BM_RabbitReceiveAck(benchmark::State& state) {
  if (auto queue = rabbit_queue(state)) receive_and_ack(state, *queue);
}
BENCHMARK(BM_RabbitReceiveAck)->UseRealTime();

// Heap bytes the process holds per received, unacknowledged delivery:
// total_bytes_per_delivery counts everything, the messages the caller holds
// included (as the Python peer's figure does); bytes_per_delivery leaves the
// caller's copies out (the backend's own cost).
// The consumer's prefetch (200) bounds how many it can hold unacknowledged.
void BM_RabbitUnackedBytes(benchmark::State& state) {
  constexpr int kMessages = 200;
  auto queue = rabbit_queue(state);
  if (!queue) return;
  for (auto _ : state) {
    std::vector<TALQQueueMessage> batch;
    for (int i = 0; i < kMessages; ++i) batch.push_back(TALQQueueMessage::create(kPayload));
    (void)(*queue->create_producer())->send_batch(std::move(batch));
    malloc_trim(0);
    const std::size_t before = heap_in_use();
    auto consumer = *queue->create_consumer("holder");
    std::vector<TALQQueueMessage> held;
    held.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) held.push_back(**consumer->receive());
    std::size_t messages_bytes = 0;
    for (const auto& m : held) messages_bytes += sizeof(m) + m.id.capacity() + 1 + m.payload.capacity();
    // What the backend keeps, without the caller's own copies of the messages.
    const auto grown = static_cast<double>(heap_in_use() - before);
    state.counters["total_bytes_per_delivery"] = grown / kMessages;
    state.counters["bytes_per_delivery"] = (grown - static_cast<double>(messages_bytes)) / kMessages;
  }
  (void)queue->delete_queue();
}
BENCHMARK(BM_RabbitUnackedBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

std::shared_ptr<TALQRedisQueue> redis_queue(benchmark::State& state) {
  const char* url = std::getenv("TALQTEST_REDIS_URL");
  auto client = url == nullptr ? fail(TALQError::RedisError("TALQTEST_REDIS_URL is not set")) : RedisClient::open(url);
  if (!client) {
    state.SkipWithError(client.error().display().c_str());
    return nullptr;
  }
  return *TALQRedisQueue::create_with_client("talq-bench-" + TALQUuid::generate_v4().text(), std::move(*client));
}

// RPUSH of one message's JSON per send.
void BM_RedisSend(benchmark::State& state) {
  if (auto queue = redis_queue(state)) send_one_by_one(state, *queue);
}
BENCHMARK(BM_RedisSend)->UseRealTime();

// BLPOP of messages pushed beforehand, decoded, then acknowledged.
void BM_RedisReceive(benchmark::State& state) {
  if (auto queue = redis_queue(state)) receive_and_ack(state, *queue);
}
BENCHMARK(BM_RedisReceive)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
