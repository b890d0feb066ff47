// One AMQP 0-9-1 connection with at most one channel, driven by an I/O
// thread of its own.
//
// The AMQP library is not thread-safe, so after the login only the I/O
// thread touches it: callers on any thread post commands, which the thread
// runs in order, and wait for their results. Synchronous methods go out one
// at a time and are matched to their replies in order; deliveries are
// assembled from their frames and handed to the consumer with that tag;
// publisher confirms and returns are matched to the publishes that wait for
// them. When the broker closes the channel or the connection goes, every
// waiting call fails with the reason, consumer streams end, and every later
// call fails at once: nothing reconnects. Only a consumer's stream waits
// without limit.
//
// A command never outlives its caller. A call waits at most the reply
// deadline; one that gives up before any byte of its command was written
// withdraws it, so it is never sent ("could not send to the broker within
// 30 s; the command was not sent": a retry is safe). Once a command went out,
// in whole or in part, its outcome is unknown until the broker answers: a
// reply deadline passed ("no reply from the broker within 30 s; the command
// may have run") or a channel or connection lost before the reply or confirm
// says so. While the broker blocks the connection (connection.blocked, e.g.
// under a resource alarm) a publish fails at once with the broker's reason,
// and the bodies of publishes waiting to be written are bounded in bytes.
// Dropping the connection waits at most a few seconds, also for a peer that
// stopped reading.
//
// Errors are the client's own texts, without any prefix, and never contain
// the connection URL. The connection closes when the last handle goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.hpp"

namespace talq {

template <typename T = void>
using AmqpResult = std::expected<T, std::string>;

struct AmqpDelivery {
  std::uint64_t tag = 0;
  std::string body;
};

// What one consumer receives, in delivery order. Filled by the I/O thread,
// read by the consumer: next() waits without limit for a delivery, the end
// of the stream (nullopt, for good) or an error (reported once, then the end).
// A stream holds at most kMaxWaiting deliveries: a broker keeps to the
// consumer's prefetch, far below it, so one past it is a broker fault that
// ends the connection. At its byte bound of bodies (kMaxWaitingBytes unless
// the connection's settings say otherwise) the stream is full: the I/O
// thread stops reading the connection until the consumer takes some, except
// while a call awaits a reply (the consumer's own thread may be the caller);
// deliveries read for a full stream then go back to the broker.
class AmqpDeliveryStream {
 public:
  static constexpr std::size_t kMaxWaiting = 400;
  static constexpr std::size_t kMaxWaitingBytes = std::size_t{64} << 20;

  explicit AmqpDeliveryStream(std::size_t max_waiting_bytes = kMaxWaitingBytes)
      : max_waiting_bytes_(max_waiting_bytes) {}

  AmqpResult<std::optional<AmqpDelivery>> next();
  // Whether end() was called (an abandoned or finished stream).
  bool has_ended();
  bool is_full();
  // The deliveries still waiting, taken out (for a consumer that goes away).
  std::deque<AmqpDelivery> take_waiting();

  // Taken; or not: the stream has ended (nobody reads it), or kMaxWaiting
  // deliveries are waiting.
  enum class Push : std::uint8_t { Taken, Ended, Full };
  Push push(AmqpDelivery delivery);
  void end();
  void fail(std::string error);

 private:
  const std::size_t max_waiting_bytes_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<AmqpDelivery> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::optional<std::string> error_;
  bool ended_ = false;
};

// A settlement that failed: whether it may have reached the broker (the
// call gave up waiting while it was being written) or surely never did (it
// was withdrawn unsent, the channel or connection was gone, or the write
// failed with the connection).
struct AmqpSettleFailure {
  std::string reason;
  bool may_have_run = false;
};
using AmqpSettleResult = std::expected<void, AmqpSettleFailure>;

// What a connection is opened with. Production uses the defaults; tests
// shorten them.
struct AmqpConnectionSettings {
  static constexpr std::chrono::milliseconds kDefaultReplyDeadline{30000};

  static constexpr std::size_t kDefaultQueuedByteBound = std::size_t{64} << 20;

  std::chrono::milliseconds reply_deadline = kDefaultReplyDeadline;
  // Bytes of message bodies that publishes may hold while they wait to be
  // written; past it a publish fails at once. One message larger than the
  // bound still goes when nothing else waits.
  std::size_t queued_byte_bound = kDefaultQueuedByteBound;
  // Bytes of bodies at which a consumer's stream is full.
  std::size_t stream_byte_bound = AmqpDeliveryStream::kMaxWaitingBytes;
  // Starts the I/O thread.
  std::shared_ptr<const Env> env = Env::standard();
};

class AmqpConnection {
 public:
  struct QueueCounts {
    std::uint32_t message_count = 0;
    std::uint32_t consumer_count = 0;
  };
  struct Outgoing {
    std::string message_id;  // finds the publish a returned message belongs to
    std::string body;
  };

  // Deliveries one consumer may hold unacknowledged (basic.qos).
  static constexpr std::uint16_t kPrefetchCount = 200;

  using Settings = AmqpConnectionSettings;

  // Connects and logs in (plain TCP; amqps:// is refused), then starts the
  // I/O thread through the Env. The URL never appears in an error.
  static AmqpResult<std::shared_ptr<AmqpConnection>> open(std::string_view url, Settings settings = {});
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  // Channel 1, in confirm mode when `confirms` is set (also when the channel
  // was opened before without it).
  AmqpResult<> open_channel(bool confirms);
  // Durable, not exclusive, not auto-delete, no arguments; passive only checks.
  AmqpResult<QueueCounts> declare_queue(std::string_view queue, bool passive);
  AmqpResult<> purge_queue(std::string_view queue);
  AmqpResult<> delete_queue(std::string_view queue);

  // Starts a consumer with manual acknowledgement; an empty tag lets the
  // broker choose one. A tag already in use on the channel is refused.
  AmqpResult<std::shared_ptr<AmqpDeliveryStream>> consume(std::string_view queue, std::string_view tag);
  // Cancels the consumer of `stream` without waiting and gives back to the
  // queue what it held: its waiting deliveries and the tags in `unsettled`.
  void cancel(const std::shared_ptr<AmqpDeliveryStream>& stream, std::vector<std::uint64_t> unsettled);

  // Publishes one persistent message to the default exchange with
  // `mandatory` and waits until the broker confirmed it. A message that no
  // queue took, or that the broker refused, is an error; so is a connection
  // the broker blocks and a body past the bound of bytes waiting to be
  // written. A batch is one publish after another, stopping at the first
  // failure, so nothing after a refused message is ever stored.
  AmqpResult<> publish(std::string_view routing_key, Outgoing message);

  AmqpSettleResult ack(std::uint64_t tag);
  AmqpSettleResult nack(std::uint64_t tag, bool requeue);
  AmqpSettleResult reject(std::uint64_t tag, bool requeue);

 private:
  struct Io;
  class CallGate;
  template <typename T>
  struct Reply;
  struct CallOptions {
    // Whether the command, once it went out, may take effect at the broker
    // without a reply (everything but a passive declaration), which a
    // timeout's error says.
    bool may_have_run = true;
    // The call's gate, when the caller made it (a publish, to hold its body).
    std::shared_ptr<CallGate> gate;
    // Set, when given, to whether the call failed with its outcome unknown
    // (it gave up waiting after its command went out).
    bool* outcome_unknown = nullptr;
  };
  AmqpConnection(std::unique_ptr<Io> io, Settings settings);

  // Runs `work` on the I/O thread (or refuses it with the reason once the
  // connection is gone) and waits, up to the reply deadline, for the result
  // it sets. `work` claims the call's gate before writing any of it.
  template <typename T>
  AmqpResult<T> call(std::function<void(Io&, Reply<T>)> work, CallOptions options = {});
  // A queue method whose only field is the queue name, e.g. queue.purge.
  template <typename Method>
  AmqpResult<> queue_method(std::string_view queue, std::uint32_t method, std::uint32_t reply);
  // basic.ack, basic.nack or basic.reject, queued by `write` (false: the
  // connection failed).
  AmqpSettleResult settle_delivery(std::function<bool(Io&)> write);

  std::unique_ptr<Io> io_;
  Settings settings_;
  // Bytes of bodies held by publishes not yet written or withdrawn; shared
  // with their gates, which may outlive a call.
  std::shared_ptr<std::atomic<std::size_t>> queued_bytes_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::thread thread_;
};

}  // namespace talq
