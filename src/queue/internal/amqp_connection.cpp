#include "queue/internal/amqp_connection.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log_facade.hpp"
#include "queue/internal/amqp_outbox.hpp"
#include "queue/internal/message_codec.hpp"

namespace talq {
namespace {

constexpr amqp_channel_t kChannel = 1;
constexpr int kHeartbeatSeconds = 60;
constexpr timeval kConnectTimeout{10, 0};
constexpr std::chrono::seconds kCloseTimeout{2};
// The I/O thread wakes at least this often to send and check heartbeats.
constexpr int kPollMillis = 2000;
constexpr std::size_t kMaxShortString = 255;
constexpr std::size_t kMaxBodyReserve = 1 << 20;
// Past this a peer gets no more of our memory: a body announced larger is
// refused (the same bound as a Redis reply string).
constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{512} << 20;
// Frames handled before the I/O thread turns to posted commands and the stop
// flag again: a peer that never pauses must not hold it.
constexpr int kMaxFramesPerPass = 256;
// Likewise commands: callers that post without pause must not hold it from
// reading.
constexpr int kMaxCommandsPerPass = 64;
constexpr std::uint64_t kMaxCommandBytesPerPass = std::uint64_t{1} << 20;
// While a consumer's stream is full the connection is not read; the thread
// looks again this often.
constexpr int kPausedPollMillis = 20;
// How long dropping the connection waits for the I/O thread to close it
// before the socket is shut under it (a last resort: closing gives up on a
// peer that stopped reading after kCloseTimeout).
constexpr std::chrono::seconds kCloseDeadline{5};
constexpr std::string_view kLogTarget = "talq::queue::backends::rabbitmq_backend";

std::string bytes_text(amqp_bytes_t bytes) {
  return bytes.len == 0 ? std::string() : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

amqp_bytes_t as_bytes(std::string_view text) {
  amqp_bytes_t bytes;
  bytes.len = text.size();
  bytes.bytes = const_cast<char*>(text.data());
  return bytes;
}

std::string status_text(int status) { return amqp_error_string2(status); }

std::string closed_text(std::string_view what, std::uint16_t code, amqp_bytes_t text) {
  return fmt::format("{} closed by the broker: {} {}", what, code, bytes_text(text));
}

std::string rpc_reply_text(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL: return "no error";
    case AMQP_RESPONSE_NONE: return "no reply from the broker";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return status_text(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return closed_text("connection", close->reply_code, close->reply_text);
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        return closed_text("channel", close->reply_code, close->reply_text);
      }
      return fmt::format("unexpected method {:#x} from the broker", reply.reply.id);
  }
  return "unknown reply";
}

constexpr std::string_view kMayHaveRun = "; the command may have run";

// "3 s", or "1500 ms" where whole seconds would round.
std::string duration_text(std::chrono::milliseconds duration) {
  return duration.count() % 1000 == 0 ? fmt::format("{} s", duration.count() / 1000)
                                      : fmt::format("{} ms", duration.count());
}

std::string no_reply_text(std::chrono::milliseconds deadline, bool may_have_run) {
  std::string text = "no reply from the broker within " + duration_text(deadline);
  if (may_have_run) text += kMayHaveRun;
  return text;
}

// A call withdrawn before any of it was written: nothing reached the broker.
std::string not_sent_text(std::chrono::milliseconds deadline) {
  return fmt::format("could not send to the broker within {}; the command was not sent", duration_text(deadline));
}

std::string blocked_text(std::string_view reason) {
  return fmt::format("the broker has blocked publishing on this connection: {}", reason);
}

AmqpResult<> check_short_string(std::string_view what, std::string_view value) {
  if (value.size() > kMaxShortString) {
    return std::unexpected(fmt::format("{} is longer than {} bytes", what, kMaxShortString));
  }
  return {};
}

}  // namespace

// --- Delivery stream --------------------------------------------------------

AmqpResult<std::optional<AmqpDelivery>> AmqpDeliveryStream::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !waiting_.empty() || ended_ || error_; });
  if (!waiting_.empty()) {
    AmqpDelivery delivery = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= delivery.body.size();
    return delivery;
  }
  if (error_) {
    std::string error = std::move(*error_);
    error_.reset();
    ended_ = true;
    return std::unexpected(std::move(error));
  }
  return std::nullopt;
}

bool AmqpDeliveryStream::has_ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool AmqpDeliveryStream::is_full() {
  std::lock_guard lock(mutex_);
  return !ended_ && waiting_bytes_ >= max_waiting_bytes_;
}

std::deque<AmqpDelivery> AmqpDeliveryStream::take_waiting() {
  std::lock_guard lock(mutex_);
  waiting_bytes_ = 0;
  return std::exchange(waiting_, {});
}

AmqpDeliveryStream::Push AmqpDeliveryStream::push(AmqpDelivery delivery) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return Push::Ended;
    if (waiting_.size() >= kMaxWaiting) return Push::Full;
    waiting_bytes_ += delivery.body.size();
    waiting_.push_back(std::move(delivery));
  }
  ready_.notify_one();
  return Push::Taken;
}

void AmqpDeliveryStream::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ready_.notify_all();
}

void AmqpDeliveryStream::fail(std::string error) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_ && !error_) error_ = std::move(error);
  }
  ready_.notify_all();
}

// --- Calls ------------------------------------------------------------------

// Decides whether one call's command may still be written. The caller
// withdraws it when it gives up waiting; the I/O thread claims it right
// before writing its first byte. Whichever comes first holds: a withdrawn
// command is never written, a claimed one may take effect whatever its
// caller hears. A publish's body lives here, counted against the
// connection's bound of bytes waiting to be written, so that withdrawing it
// frees it at once rather than when the I/O thread gets to it (a write the
// broker does not read can hold that thread for as long as an alarm lasts).
class AmqpConnection::CallGate {
 public:
  CallGate() = default;
  ~CallGate() {
    std::lock_guard lock(mutex_);
    release_locked();
  }
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // A gate holding `body`, or the error when the bytes already waiting and
  // `body` would pass `bound` (a body alone may, so any message can go).
  static AmqpResult<std::shared_ptr<CallGate>> holding(std::string body,
                                                       std::shared_ptr<std::atomic<std::size_t>> queued,
                                                       std::size_t bound) {
    const std::size_t size = body.size();
    std::size_t waiting = queued->load();
    do {
      if (waiting > 0 && size > bound - std::min(waiting, bound)) {
        return std::unexpected(
            fmt::format("too much waits to be written to the broker: {} bytes of messages wait, {} more would pass "
                        "the limit of {} bytes",
                        waiting, size, bound));
      }
    } while (!queued->compare_exchange_weak(waiting, waiting + size));
    auto gate = std::make_shared<CallGate>();
    gate->body_ = std::move(body);
    gate->queued_ = std::move(queued);
    gate->carries_message_ = true;
    return gate;
  }

  // A publish's gate, made by holding().
  bool carries_message() const { return carries_message_; }

  // The I/O thread, right before writing: false once the caller withdrew.
  bool claim() {
    std::lock_guard lock(mutex_);
    if (state_ == State::Withdrawn) return false;
    state_ = State::Claimed;
    return true;
  }
  // The caller, giving up: true when nothing was written, nor ever will be.
  bool withdraw() {
    std::lock_guard lock(mutex_);
    if (state_ == State::Claimed) return false;
    state_ = State::Withdrawn;
    release_locked();
    return true;
  }
  bool withdrawn() {
    std::lock_guard lock(mutex_);
    return state_ == State::Withdrawn;
  }

  // The I/O thread, once it claimed the gate: the body, from now on the
  // outbox's and no longer counted as waiting.
  std::shared_ptr<const std::string> take_body() {
    std::lock_guard lock(mutex_);
    auto body = std::make_shared<const std::string>(std::exchange(body_, {}));
    if (queued_) *queued_ -= body->size();
    queued_.reset();
    return body;
  }

 private:
  enum class State : std::uint8_t { Waiting, Claimed, Withdrawn };

  void release_locked() {
    if (queued_) *queued_ -= body_.size();
    queued_.reset();
    std::string().swap(body_);
  }

  std::mutex mutex_;
  State state_ = State::Waiting;
  bool carries_message_ = false;
  std::string body_;
  std::shared_ptr<std::atomic<std::size_t>> queued_;
};

// What the I/O thread answers a call with, and the call's gate.
template <typename T>
struct AmqpConnection::Reply {
  std::function<void(AmqpResult<T>)> finish;
  std::shared_ptr<CallGate> gate;

  void operator()(AmqpResult<T> result) const { finish(std::move(result)); }
};

// --- The I/O side -----------------------------------------------------------

struct AmqpConnection::Io {
  struct Command {
    std::function<void(Io&)> run;
    std::function<void(const std::string&)> refuse;
    // The call's, when a caller waits for it; a withdrawn command is skipped.
    std::shared_ptr<CallGate> gate;
  };
  // A synchronous method: sent when it reaches the front (unless its call
  // was withdrawn by then), finished by its reply.
  struct SyncRequest {
    std::function<bool(Io&)> send;  // false: the connection failed
    amqp_method_number_t reply;
    std::function<void(const amqp_method_t&)> done;
    std::function<void(const std::string&)> failed;
    std::shared_ptr<CallGate> gate;
    // Whether, once sent, it may take effect without a reply.
    bool may_have_run = true;

    // Every synchronous method sent here is answered by the one numbered
    // next to it (queue.declare by queue.declare-ok, and so on).
    amqp_method_number_t method() const { return reply - 1; }
  };
  struct PublishBatch {
    std::size_t remaining = 0;
    std::optional<std::string> error;
    std::function<void(AmqpResult<>)> done;
  };
  struct Unconfirmed {
    std::string message_id;
    std::shared_ptr<PublishBatch> batch;
    std::optional<std::string> returned;
    std::uint64_t end = 0;  // the outbox's count of bytes at its last one
  };
  // The content of a delivery or a returned message, read frame by frame.
  struct Content {
    enum class Kind { None, Deliver, Return } kind = Kind::None;
    std::string consumer_tag;
    std::uint64_t delivery_tag = 0;
    std::string returned_reason;
    std::uint64_t size = 0;
    bool sized = false;
    std::string body;
  };

  ~Io() {
    if (state != nullptr) amqp_destroy_connection(state);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // --- any thread ---
  void post(Command command) {
    {
      std::unique_lock lock(mutex);
      // A publish made while the broker blocks the connection fails at once
      // (checked here, under the lock the blocked notice sweeps the queue
      // with, so none slips in behind the sweep).
      std::optional<std::string> refusal;
      if (gone) {
        refusal = *gone;
      } else if (blocked && command.gate && command.gate->carries_message() && command.gate->withdraw()) {
        refusal = blocked_text(*blocked);
      }
      if (refusal) {
        lock.unlock();
        command.refuse(*refusal);
        return;
      }
      commands.push_back(std::move(command));
    }
    wake();
  }

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // --- the I/O thread ---
  void run() {
    const int socket_fd = amqp_get_sockfd(state);
    const int poll_millis = heartbeat_seconds > 0 ? std::min(kPollMillis, heartbeat_seconds * 250) : kPollMillis;
    drain_library_buffer();
    while (!gone) {
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
      start_sync();  // requests queued before the commands now waiting
      take_commands();
      start_sync();
      if (gone || !keep_heartbeats() || !flush()) break;
      const bool reading = !paused();
      if (reading) {
        if (!read_frames() || !flush()) break;
      } else {
        // Not reading holds the peer back until the consumer takes some;
        // its silence meanwhile is ours.
        last_received = std::chrono::steady_clock::now();
      }
      // Commands and requests wait for the socket to take bytes again.
      const bool waiting_to_send =
          !outbox.empty() || (!gone && (commands_waiting() || (!sync_in_flight && !sync.empty())));
      const short events = static_cast<short>((reading ? POLLIN : 0) | (waiting_to_send ? POLLOUT : 0));
      pollfd fds[2] = {{events != 0 ? socket_fd : -1, events, 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, reading && input_pos < input_len ? 0 : (reading ? poll_millis : kPausedPollMillis));
      if (!reading && (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        // Unread, a dead socket would wake every poll at once.
        connection_failed(status_text(AMQP_STATUS_SOCKET_ERROR), true);
        break;
      }
    }
    if (!gone) {
      close_connection(socket_fd);
      connection_failed("connection closed", false);
    }
    std::deque<Command> left;
    {
      std::lock_guard lock(mutex);
      left.swap(commands);
    }
    for (Command& command : left) command.refuse(*gone);
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    finished_cv.notify_all();
  }

  // Runs posted commands one at a time, each only once it can go out at
  // once: a command behind a write the peer does not read stays in the
  // queue, where its caller can still withdraw it.
  void take_commands() {
    const std::uint64_t start = outbox.appended();
    for (int taken = 0;
         taken < kMaxCommandsPerPass && outbox.appended() - start < kMaxCommandBytesPerPass && !gone && can_send();
         ++taken) {
      Command command;
      {
        std::lock_guard lock(mutex);
        if (commands.empty()) return;
        command = std::move(commands.front());
        commands.pop_front();
      }
      if (!command.gate || !command.gate->withdrawn()) command.run(*this);
      if (!flush()) return;
    }
  }

  // Whether a command started now goes out at once, at least in part:
  // nothing waits to be written before it and the socket takes bytes. Only
  // then is a call claimed, so a claimed call is one that went out.
  bool can_send() {
    if (!outbox.empty()) return false;
    pollfd out{amqp_get_sockfd(state), POLLOUT, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0;
  }

  bool commands_waiting() {
    std::lock_guard lock(mutex);
    return !commands.empty();
  }

  // Writes what the socket takes now; false once the connection is gone.
  bool flush() {
    if (outbox.empty()) return !gone;
    if (const int error = outbox.flush(amqp_get_sockfd(state)); error != 0) {
      const bool closed = error == EPIPE || error == ECONNRESET;
      connection_failed(status_text(closed ? AMQP_STATUS_CONNECTION_CLOSED : AMQP_STATUS_SOCKET_ERROR), true);
      return false;
    }
    return !gone;
  }

  bool any_stream_full() {
    return !closing &&
           std::any_of(consumers.begin(), consumers.end(), [](const auto& entry) { return entry.second->is_full(); });
  }

  // Whether the connection is left unread because a stream is full. Not
  // while a reply is awaited: it may be queued behind deliveries, and the
  // caller waiting for it may be the very consumer that would drain the
  // stream (receive, then send or get_stats on one thread). Deliveries read
  // meanwhile for a full stream go back to the broker (finish_content).
  bool paused() { return sync.empty() && unconfirmed.empty() && any_stream_full(); }

  // Frames the library read during the login and has not handed out. What
  // is left in its buffer past the bound would never be read (the thread
  // reads the socket itself from now on) and the stream would go out of
  // step: such a peer is left. A broker sends at most a frame or two there.
  void drain_library_buffer() {
    for (int frames = 0; amqp_data_in_buffer(state) || amqp_frames_enqueued(state); ++frames) {
      if (frames == kMaxFramesPerPass) {
        return connection_failed(
            fmt::format("the broker sent more than {} frames with its login reply", kMaxFramesPerPass), true);
      }
      amqp_frame_t frame;
      timeval zero{0, 0};
      const int status = amqp_simple_wait_frame_noblock(state, &frame, &zero);
      if (status == AMQP_STATUS_TIMEOUT) return;
      if (status != AMQP_STATUS_OK) return connection_failed(status_text(status), true);
      handle(frame);
      if (gone) return;
    }
  }

  // Sends a heartbeat every half interval (unless frames still wait to be
  // written) and gives up on a broker silent for two.
  bool keep_heartbeats() {
    const int interval = heartbeat_seconds;
    if (interval <= 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_received > std::chrono::seconds(2 * interval)) {
      connection_failed(status_text(AMQP_STATUS_HEARTBEAT_TIMEOUT), true);
      return false;
    }
    if (now - last_heartbeat_sent >= std::chrono::seconds(interval) / 2 && outbox.empty()) {
      last_heartbeat_sent = now;
      outbox.heartbeat();
    }
    return true;
  }

  // Reads and handles the frames that are ready, up to a bound; false once
  // the connection is gone. The socket is read here and the bytes handed to
  // the library one frame at a time: its own reading loops over heartbeat
  // frames inside one call, so a peer sending them without pause would hold
  // this thread there.
  bool read_frames() {
    for (int frames = 0; frames < kMaxFramesPerPass && !paused();) {
      if (input_pos == input_len) {
        const ssize_t n = ::recv(amqp_get_sockfd(state), input.data(), input.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (n <= 0) {
          connection_failed(status_text(n == 0 ? AMQP_STATUS_CONNECTION_CLOSED : AMQP_STATUS_SOCKET_ERROR), true);
          return false;
        }
        input_pos = 0;
        input_len = static_cast<std::size_t>(n);
        last_received = std::chrono::steady_clock::now();
      }
      amqp_frame_t frame{};
      amqp_bytes_t data{input_len - input_pos, input.data() + input_pos};
      const int used = amqp_handle_input(state, data, &frame);
      if (used < 0 || (used == 0 && frame.frame_type == 0)) {
        connection_failed(status_text(used < 0 ? used : AMQP_STATUS_BAD_AMQP_DATA), true);
        return false;
      }
      input_pos += static_cast<std::size_t>(used);
      // Every call counts, also one that ends in a partial frame or in a
      // frame the library skips (an unknown type): a peer sending those
      // without pause must not hold the thread either.
      ++frames;
      if (frame.frame_type == 0) continue;
      if (frame.frame_type != AMQP_FRAME_HEARTBEAT) handle(frame);
      if (gone) return false;
      // Each frame's memory is done with once handled; kept for the whole
      // pass, a pass of body frames would hold 256 of them.
      if (!amqp_frames_enqueued(state)) amqp_maybe_release_buffers(state);
    }
    return true;
  }

  // connection.close (after whatever still waits to be written), then the
  // frames up to its close-ok, for at most the close deadline.
  void close_connection(int socket_fd) {
    closing = true;
    amqp_connection_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = amqp_cstring_bytes("");
    if (!write_method(0, AMQP_CONNECTION_CLOSE_METHOD, &close)) return;
    const auto deadline = std::chrono::steady_clock::now() + kCloseTimeout;
    while (!close_ok && flush()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (input_pos == input_len) {
        pollfd ready{socket_fd, static_cast<short>(POLLIN | (outbox.empty() ? 0 : POLLOUT)), 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      }
      if (!read_frames()) return;
    }
  }

  // Queues a method frame for writing. Arguments that cannot be encoded (a
  // fault of ours: field sizes are checked before) end the connection.
  bool write_method(amqp_channel_t channel, amqp_method_number_t id, void* args) {
    if (outbox.method(channel, id, args)) return true;
    connection_failed(fmt::format("could not encode method {:#x}", id), true);
    return false;
  }

  void reject_delivery(std::uint64_t tag) {
    amqp_basic_reject_t reject{tag, /*requeue=*/1};
    write_method(kChannel, AMQP_BASIC_REJECT_METHOD, &reject);
  }

  void handle(const amqp_frame_t& frame) {
    if (frame.frame_type == AMQP_FRAME_METHOD) {
      if (frame.channel == 0) {
        handle_connection_method(frame.payload.method);
      } else if (frame.channel == kChannel) {
        handle_channel_method(frame.payload.method);
      }
      return;
    }
    if (frame.channel != kChannel) return;
    if (frame.frame_type != AMQP_FRAME_HEADER && frame.frame_type != AMQP_FRAME_BODY) return;
    if (content.kind == Content::Kind::None) {
      return connection_failed("the broker sent message content without a delivery or return", true);
    }
    if (frame.frame_type == AMQP_FRAME_HEADER) {
      if (content.sized) return connection_failed("the broker sent a second content header for one message", true);
      content.size = frame.payload.properties.body_size;
      if (content.size > kMaxBodyBytes) {
        return connection_failed(
            fmt::format("the broker announced a message body of {} bytes, more than the limit of {} bytes",
                        content.size, kMaxBodyBytes),
            true);
      }
      content.sized = true;
      content.body.reserve(std::min<std::uint64_t>(content.size, kMaxBodyReserve));
    } else {
      if (!content.sized) return connection_failed("the broker sent a content body before its header", true);
      const std::size_t length = frame.payload.body_fragment.len;
      if (length > content.size - content.body.size()) {
        return connection_failed("the broker sent a message body longer than its header announced", true);
      }
      content.body.append(static_cast<const char*>(frame.payload.body_fragment.bytes), length);
    }
    if (content.body.size() == content.size) finish_content();
  }

  void handle_connection_method(const amqp_method_t& method) {
    switch (method.id) {
      case AMQP_CONNECTION_CLOSE_OK_METHOD: close_ok = true; return;
      case AMQP_CONNECTION_BLOCKED_METHOD: {
        // The broker reads no more from a connection that publishes until
        // it unblocks it: publishes fail at once meanwhile.
        const auto* blocked_by = static_cast<const amqp_connection_blocked_t*>(method.decoded);
        std::string reason = bytes_text(blocked_by->reason);
        std::deque<Command> refused;
        {
          std::lock_guard lock(mutex);
          blocked = reason.empty() ? std::string("no reason given") : std::move(reason);
          // Publishes still queued (behind a stalled write) fail now too,
          // letting go of their bodies.
          for (auto it = commands.begin(); it != commands.end();) {
            if (it->gate && it->gate->carries_message() && it->gate->withdraw()) {
              refused.push_back(std::move(*it));
              it = commands.erase(it);
            } else {
              ++it;
            }
          }
        }
        for (Command& command : refused) command.refuse(blocked_text(*blocked));
        return;
      }
      case AMQP_CONNECTION_UNBLOCKED_METHOD: {
        std::lock_guard lock(mutex);
        blocked.reset();
        return;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
        const std::string reason = closed_text("connection", close->reply_code, close->reply_text);
        amqp_connection_close_ok_t ok{};
        if (outbox.method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok)) outbox.flush(amqp_get_sockfd(state));  // if it can
        connection_failed(reason, false, method_number(close->class_id, close->method_id));
        return;
      }
      default: return;
    }
  }

  void handle_channel_method(const amqp_method_t& method) {
    switch (method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        const auto* deliver = static_cast<const amqp_basic_deliver_t*>(method.decoded);
        content = {};
        content.kind = Content::Kind::Deliver;
        content.consumer_tag = bytes_text(deliver->consumer_tag);
        content.delivery_tag = deliver->delivery_tag;
        return;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        const auto* returned = static_cast<const amqp_basic_return_t*>(method.decoded);
        content = {};
        content.kind = Content::Kind::Return;
        content.returned_reason = fmt::format("message returned by the broker: {} {}", returned->reply_code,
                                              bytes_text(returned->reply_text));
        return;
      }
      case AMQP_BASIC_ACK_METHOD: {
        const auto* ack = static_cast<const amqp_basic_ack_t*>(method.decoded);
        confirm(ack->delivery_tag, ack->multiple != 0, std::nullopt);
        return;
      }
      case AMQP_BASIC_NACK_METHOD: {
        const auto* nack = static_cast<const amqp_basic_nack_t*>(method.decoded);
        confirm(nack->delivery_tag, nack->multiple != 0, "the broker refused the message");
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        // The broker ended a consumer, e.g. because its queue was deleted.
        const auto* cancel = static_cast<const amqp_basic_cancel_t*>(method.decoded);
        const std::string tag = bytes_text(cancel->consumer_tag);
        if (auto found = consumers.find(tag); found != consumers.end()) {
          found->second->end();
          consumers.erase(found);
        }
        if (!cancel->nowait) {
          amqp_basic_cancel_ok_t ok{as_bytes(tag)};
          write_method(kChannel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        }
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
        const std::string reason = closed_text("channel", close->reply_code, close->reply_text);
        amqp_channel_close_ok_t ok{};
        if (!write_method(kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)) return;
        channel_closed(reason, method_number(close->class_id, close->method_id));
        return;
      }
      case AMQP_CHANNEL_FLOW_METHOD: {
        const auto* flow = static_cast<const amqp_channel_flow_t*>(method.decoded);
        amqp_channel_flow_ok_t ok{flow->active};
        write_method(kChannel, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
        return;
      }
      default: break;
    }
    if (sync_in_flight && sync.front().reply == method.id) {
      SyncRequest request = std::move(sync.front());
      sync.pop_front();
      sync_in_flight = false;
      request.done(method);  // may queue the next request itself
      start_sync();
      return;
    }
    logging::logf(logging::Level::Debug, kLogTarget, "Unexpected method {:#x} on the channel", method.id);
  }

  void finish_content() {
    Content done = std::exchange(content, {});
    if (done.kind == Content::Kind::Deliver) {
      if (auto found = consumers.find(done.consumer_tag); found != consumers.end()) {
        if (found->second->is_full()) {
          // Read past the byte bound while a reply was awaited: the broker
          // keeps it (and hands it out again) instead of our memory.
          reject_delivery(done.delivery_tag);
          return;
        }
        switch (found->second->push({done.delivery_tag, std::move(done.body)})) {
          case AmqpDeliveryStream::Push::Taken: break;
          case AmqpDeliveryStream::Push::Ended:
            // Nobody reads it any more (a consumer whose start timed out):
            // back to the queue rather than held until the channel closes.
            reject_delivery(done.delivery_tag);
            break;
          case AmqpDeliveryStream::Push::Full:
            connection_failed(
                fmt::format("the broker sent a consumer more than {} unacknowledged deliveries (its prefetch is {})",
                            AmqpDeliveryStream::kMaxWaiting, kPrefetchCount),
                true);
            break;
        }
      } else {
        // Its consumer went away: back to the queue for someone else.
        reject_delivery(done.delivery_tag);
      }
      return;
    }
    // A returned message precedes the confirm of its publish; find that
    // publish by the message's id.
    auto decoded = decode_message(done.body);
    for (auto& [seq, entry] : unconfirmed) {
      if (entry.returned) continue;
      if (decoded && entry.message_id != decoded->id) continue;
      entry.returned = done.returned_reason;
      break;
    }
  }

  void settle(PublishBatch& batch, std::optional<std::string> error, std::size_t count = 1) {
    if (error && !batch.error) batch.error = std::move(error);
    batch.remaining -= std::min(count, batch.remaining);
    if (batch.remaining > 0) return;
    if (batch.error) {
      batch.done(std::unexpected(std::move(*batch.error)));
    } else {
      batch.done({});
    }
  }

  void confirm(std::uint64_t tag, bool multiple, const std::optional<std::string>& refused) {
    auto settle_entry = [&](Unconfirmed& entry) { settle(*entry.batch, refused ? refused : entry.returned); };
    if (!multiple) {
      if (auto found = unconfirmed.find(tag); found != unconfirmed.end()) {
        Unconfirmed entry = std::move(found->second);
        unconfirmed.erase(found);
        settle_entry(entry);
      }
      return;
    }
    while (!unconfirmed.empty() && unconfirmed.begin()->first <= tag) {
      Unconfirmed entry = std::move(unconfirmed.begin()->second);
      unconfirmed.erase(unconfirmed.begin());
      settle_entry(entry);
    }
  }

  void enqueue_sync(SyncRequest request, bool needs_channel = true) {
    if (needs_channel && !channel_open) {
      request.failed(channel_error);
      return;
    }
    sync.push_back(std::move(request));
    start_sync();
  }

  // Sends the front request unless one is already waiting for its reply (a
  // channel carries one synchronous method at a time) or it could not go out
  // at once (the run loop tries again). Requests whose callers gave up
  // before they went out are dropped unsent.
  void start_sync() {
    while (!sync_in_flight && !sync.empty() && !gone && can_send()) {
      if (sync.front().gate && !sync.front().gate->claim()) {
        SyncRequest withdrawn = std::move(sync.front());
        sync.pop_front();
        withdrawn.failed("withdrawn by its caller");  // its cleanup; the caller has its answer
        continue;
      }
      sync_in_flight = true;
      sync_end = std::numeric_limits<std::uint64_t>::max();  // not out until sent
      if (!sync.front().send(*this)) return;
      sync_end = outbox.appended();
    }
  }

  static amqp_method_number_t method_number(std::uint16_t class_id, std::uint16_t method_id) {
    return (amqp_method_number_t{class_id} << 16) | method_id;
  }

  // The channel is unusable from now on: every waiting call fails with the
  // reason. What went out and was not answered may have taken effect: the
  // request on the wire, unless the broker named it as the cause, and every
  // publish not yet confirmed (a broker can store a message and lose the
  // connection before its confirm goes out).
  void channel_closed(const std::string& reason, amqp_method_number_t caused_by = 0) {
    const std::string unknown_outcome = reason + std::string(kMayHaveRun);
    const bool request_sent = sync_in_flight && sync_end <= outbox.written();
    channel_open = false;
    confirms = false;  // a channel opened again starts without them
    prefetch_set = false;
    channel_error = reason;
    content = {};
    sync_in_flight = false;
    std::deque<SyncRequest> requests = std::exchange(sync, {});
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const SyncRequest& request = requests[i];
      const bool may_have_run = i == 0 && request_sent && request.may_have_run && request.method() != caused_by;
      request.failed(may_have_run ? unknown_outcome : reason);
    }
    // A broker that refused a message (too large, say) names basic.publish;
    // with one publish unconfirmed, that is the one, which did not run.
    const bool one_refused = caused_by == AMQP_BASIC_PUBLISH_METHOD && unconfirmed.size() == 1;
    for (auto& [seq, entry] : std::exchange(unconfirmed, {})) {
      // A returned message was routed nowhere, and one not written whole
      // was dropped: those are surely not stored.
      if (entry.returned) {
        settle(*entry.batch, entry.returned);
      } else {
        settle(*entry.batch, entry.end <= outbox.written() && !one_refused ? unknown_outcome : reason);
      }
    }
    next_publish_seq = 1;  // a channel opened again counts its publishes anew
    // The broker has requeued what the consumers held; they end.
    for (auto& [tag, stream] : std::exchange(consumers, {})) {
      stream->take_waiting();
      stream->end();
    }
  }

  // `caused_by`: the method the broker named as the cause of its close.
  void connection_failed(const std::string& reason, bool stream_error, amqp_method_number_t caused_by = 0) {
    {
      std::lock_guard lock(mutex);
      if (gone) return;
      gone = reason;
    }
    // A lost connection is an error for the consumers; a closed one their end.
    if (stream_error) {
      for (auto& [tag, stream] : consumers) stream->fail(reason);
    }
    outbox.abandon(reason);
    channel_closed(reason, caused_by);
  }

  amqp_connection_state_t state = nullptr;
  int wake_fd = -1;

  // Shared with callers, under `mutex`. `gone` and `blocked` are written
  // only by the I/O thread, which may read them without the lock.
  std::mutex mutex;
  std::deque<Command> commands;
  std::optional<std::string> gone;
  std::optional<std::string> blocked;  // the broker's reason
  bool stopping = false;
  bool finished = false;  // run() returned
  std::condition_variable finished_cv;

  // The I/O thread's own.
  AmqpOutbox outbox;
  std::deque<SyncRequest> sync;
  bool sync_in_flight = false;
  std::uint64_t sync_end = 0;  // the outbox's count of bytes at the end of the request in flight
  bool channel_open = false;
  std::string channel_error = "channel is not open";
  bool confirms = false;
  bool prefetch_set = false;
  int heartbeat_seconds = 0;  // as agreed with the broker
  bool closing = false;
  bool close_ok = false;
  // What was read from the socket and not yet handed to the library.
  std::array<char, 65536> input;
  std::size_t input_pos = 0;
  std::size_t input_len = 0;
  std::chrono::steady_clock::time_point last_received = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_heartbeat_sent = std::chrono::steady_clock::now();
  std::uint64_t next_publish_seq = 1;
  std::map<std::uint64_t, Unconfirmed> unconfirmed;
  std::unordered_map<std::string, std::shared_ptr<AmqpDeliveryStream>> consumers;
  Content content;
};

// --- The caller side --------------------------------------------------------

AmqpConnection::AmqpConnection(std::unique_ptr<Io> io, Settings settings)
    : io_(std::move(io)), settings_(std::move(settings)) {}

AmqpConnection::~AmqpConnection() {
  {
    std::lock_guard lock(io_->mutex);
    io_->stopping = true;
  }
  io_->wake();
  if (!thread_.joinable()) return;
  {
    // The I/O thread never waits on the socket past the close handshake's
    // own deadline; should it still run past this one, the socket is shut
    // under it, which ends whatever it waits for.
    std::unique_lock lock(io_->mutex);
    if (!io_->finished_cv.wait_for(lock, kCloseDeadline, [&] { return io_->finished; })) {
      ::shutdown(amqp_get_sockfd(io_->state), SHUT_RDWR);
    }
  }
  thread_.join();
}

AmqpResult<std::shared_ptr<AmqpConnection>> AmqpConnection::open(std::string_view url, Settings settings) {
  if (url.find('\0') != std::string_view::npos) return std::unexpected("invalid AMQP URL: it contains a NUL character");
  std::string buffer(url);
  amqp_connection_info info;
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) return std::unexpected("invalid AMQP URL");
  if (info.ssl) return std::unexpected("TLS connections (amqps://) are not supported");

  auto io = std::make_unique<Io>();
  io->state = amqp_new_connection();
  if (io->state == nullptr) return std::unexpected("out of memory");
  amqp_socket_t* socket = amqp_tcp_socket_new(io->state);
  if (socket == nullptr) return std::unexpected("out of memory");
  if (const int status = amqp_socket_open_noblock(socket, info.host, info.port, &kConnectTimeout);
      status != AMQP_STATUS_OK) {
    return std::unexpected(fmt::format("could not connect to {}:{}: {}", info.host, info.port, status_text(status)));
  }
  ::fcntl(amqp_get_sockfd(io->state), F_SETFD, FD_CLOEXEC);
  amqp_set_handshake_timeout(io->state, &kConnectTimeout);

  // consumer_cancel_notify: the broker tells a consumer that its queue went;
  // connection.blocked: that it stopped reading publishes (an alarm).
  constexpr std::array<const char*, 3> kCapabilities{"consumer_cancel_notify", "authentication_failure_close",
                                                     "connection.blocked"};
  std::array<amqp_table_entry_t, kCapabilities.size()> capabilities{};
  for (std::size_t i = 0; i < kCapabilities.size(); ++i) {
    capabilities[i].key = amqp_cstring_bytes(kCapabilities[i]);
    capabilities[i].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capabilities[i].value.value.boolean = 1;
  }
  amqp_table_entry_t property;
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = {static_cast<int>(capabilities.size()), capabilities.data()};
  const amqp_table_t properties{1, &property};
  const amqp_rpc_reply_t login =
      amqp_login_with_properties(io->state, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds, &properties,
                                 AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    return std::unexpected(fmt::format("login failed: {}", rpc_reply_text(login)));
  }
  // The I/O thread reads the socket itself and keeps the heartbeats; the
  // library, which no longer sees what arrives, must not judge the broker
  // silent (its publish would then read the socket behind our back).
  io->heartbeat_seconds = amqp_get_heartbeat(io->state);
  if (const int status =
          amqp_tune_connection(io->state, amqp_get_channel_max(io->state), amqp_get_frame_max(io->state), 0);
      status != AMQP_STATUS_OK) {
    return std::unexpected(fmt::format("could not set up the connection: {}", status_text(status)));
  }

  io->outbox = AmqpOutbox(static_cast<std::size_t>(amqp_get_frame_max(io->state)));
  io->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (io->wake_fd < 0) return std::unexpected(fmt::format("eventfd failed: {}", std::strerror(errno)));
  std::shared_ptr<AmqpConnection> connection(new AmqpConnection(std::move(io), std::move(settings)));
  try {
    connection->thread_ = connection->settings_.env->start_thread([io = connection->io_.get()] { io->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("could not start the I/O thread: {}", e.what()));
  }
  return connection;
}

template <typename T>
AmqpResult<T> AmqpConnection::call(std::function<void(Io&, Reply<T>)> work, CallOptions options) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<AmqpResult<T>> result;
  };
  auto slot = std::make_shared<Slot>();
  Reply<T> reply{[slot](AmqpResult<T> result) {
                   {
                     std::lock_guard lock(slot->mutex);
                     if (slot->result) return;  // the caller gave up: a late result is dropped
                     slot->result = std::move(result);
                   }
                   slot->ready.notify_all();
                 },
                 options.gate ? std::move(options.gate) : std::make_shared<CallGate>()};
  io_->post({[work = std::move(work), reply](Io& io) { work(io, reply); },
             [reply](const std::string& reason) { reply(std::unexpected(reason)); }, reply.gate});
  std::unique_lock lock(slot->mutex);
  // A broker that stops reading (a resource alarm) would hold the caller
  // for ever. A command still unwritten is withdrawn; one on the wire stays
  // in order on the channel, and its reply, when it comes, only moves the
  // next request on.
  const bool answered = slot->ready.wait_for(lock, settings_.reply_deadline, [&] { return slot->result.has_value(); });
  if (!answered) {
    const bool withdrawn = reply.gate->withdraw();
    slot->result = std::unexpected(withdrawn ? not_sent_text(settings_.reply_deadline)
                                             : no_reply_text(settings_.reply_deadline, options.may_have_run));
    if (options.outcome_unknown != nullptr) *options.outcome_unknown = !withdrawn && options.may_have_run;
  }
  return std::move(*slot->result);
}

AmqpResult<> AmqpConnection::open_channel(bool confirms) {
  return call<void>([confirms](Io& io, Reply<void> done) {
    // Publishes settle only on the broker's confirms once confirm mode is on;
    // a channel already open without it is switched over, never left so.
    auto select_confirms = [&io, confirms, done] {
      if (!confirms || io.confirms) return done({});
      io.enqueue_sync({[](Io& io) {
                         amqp_confirm_select_t select{};
                         return io.write_method(kChannel, AMQP_CONFIRM_SELECT_METHOD, &select);
                       },
                       AMQP_CONFIRM_SELECT_OK_METHOD,
                       [&io, done](const amqp_method_t&) {
                         io.confirms = true;
                         done({});
                       },
                       [done](const std::string& reason) { done(std::unexpected(reason)); }, done.gate});
    };
    if (io.channel_open) return select_confirms();
    io.enqueue_sync({[](Io& io) {
                       amqp_channel_open_t open{};
                       open.out_of_band = amqp_empty_bytes;
                       return io.write_method(kChannel, AMQP_CHANNEL_OPEN_METHOD, &open);
                     },
                     AMQP_CHANNEL_OPEN_OK_METHOD,
                     [&io, select_confirms](const amqp_method_t&) {
                       io.channel_open = true;
                       select_confirms();
                     },
                     [done](const std::string& reason) { done(std::unexpected(reason)); }, done.gate},
                    /*needs_channel=*/false);
  });
}

AmqpResult<AmqpConnection::QueueCounts> AmqpConnection::declare_queue(std::string_view queue, bool passive) {
  if (auto valid = check_short_string("queue name", queue); !valid) return std::unexpected(valid.error());
  return call<QueueCounts>(
      [name = std::string(queue), passive](Io& io, Reply<QueueCounts> done) {
        io.enqueue_sync({[name, passive](Io& io) {
                           amqp_queue_declare_t declare{};
                           declare.queue = as_bytes(name);
                           declare.passive = passive;
                           declare.durable = !passive;
                           declare.arguments = amqp_empty_table;
                           return io.write_method(kChannel, AMQP_QUEUE_DECLARE_METHOD, &declare);
                         },
                         AMQP_QUEUE_DECLARE_OK_METHOD,
                         [done](const amqp_method_t& reply) {
                           const auto* ok = static_cast<const amqp_queue_declare_ok_t*>(reply.decoded);
                           done(QueueCounts{ok->message_count, ok->consumer_count});
                         },
                         [done](const std::string& reason) { done(std::unexpected(reason)); }, done.gate,
                         /*may_have_run=*/!passive});
      },
      {.may_have_run = !passive});
}

AmqpResult<> AmqpConnection::purge_queue(std::string_view queue) {
  if (auto valid = check_short_string("queue name", queue); !valid) return valid;
  return queue_method<amqp_queue_purge_t>(queue, AMQP_QUEUE_PURGE_METHOD, AMQP_QUEUE_PURGE_OK_METHOD);
}

AmqpResult<> AmqpConnection::delete_queue(std::string_view queue) {
  if (auto valid = check_short_string("queue name", queue); !valid) return valid;
  return queue_method<amqp_queue_delete_t>(queue, AMQP_QUEUE_DELETE_METHOD, AMQP_QUEUE_DELETE_OK_METHOD);
}

template <typename Method>
AmqpResult<> AmqpConnection::queue_method(std::string_view queue, amqp_method_number_t method,
                                          amqp_method_number_t reply) {
  return call<void>([name = std::string(queue), method, reply](Io& io, Reply<void> done) {
    io.enqueue_sync({[name, method](Io& io) {
                       Method args{};  // every flag false: wait for the reply, no conditions
                       args.queue = as_bytes(name);
                       return io.write_method(kChannel, method, &args);
                     },
                     reply, [done](const amqp_method_t&) { done({}); },
                     [done](const std::string& reason) { done(std::unexpected(reason)); }, done.gate});
  });
}

AmqpResult<std::shared_ptr<AmqpDeliveryStream>> AmqpConnection::consume(std::string_view queue, std::string_view tag) {
  if (auto valid = check_short_string("queue name", queue); !valid) return std::unexpected(valid.error());
  if (auto valid = check_short_string("consumer tag", tag); !valid) return std::unexpected(valid.error());
  auto stream = std::make_shared<AmqpDeliveryStream>(settings_.stream_byte_bound);
  auto started =
      call<std::shared_ptr<AmqpDeliveryStream>>([name = std::string(queue), tag = std::string(tag), stream](
                                                    Io& io, Reply<std::shared_ptr<AmqpDeliveryStream>> done) {
        // The broker answers a tag in use on the channel by closing the whole
        // connection, so it is refused here. A tag is taken from the moment
        // its basic.consume is queued.
        if (!tag.empty()) {
          if (io.consumers.contains(tag)) {
            return done(std::unexpected(fmt::format("consumer tag '{}' is already in use", tag)));
          }
          if (io.channel_open) io.consumers[tag] = stream;
        }
        if (!io.prefetch_set) {
          // Applies to every consumer started on the channel from now on;
          // the broker keeps the rest of a backlog. Its byte bound is left
          // at 0: the broker refuses any other value (540 NOT_IMPLEMENTED), so
          // the stream's byte bound is ours alone.
          io.enqueue_sync({[](Io& io) {
                             amqp_basic_qos_t qos{};
                             qos.prefetch_count = kPrefetchCount;
                             return io.write_method(kChannel, AMQP_BASIC_QOS_METHOD, &qos);
                           },
                           AMQP_BASIC_QOS_OK_METHOD, [&io](const amqp_method_t&) { io.prefetch_set = true; },
                           [](const std::string&) {},  // the consume behind it fails with the reason
                           done.gate});
        }
        io.enqueue_sync(
            {[name, tag](Io& io) {
               amqp_basic_consume_t consume{};
               consume.queue = as_bytes(name);
               consume.consumer_tag = as_bytes(tag);
               consume.arguments = amqp_empty_table;
               return io.write_method(kChannel, AMQP_BASIC_CONSUME_METHOD, &consume);
             },
             AMQP_BASIC_CONSUME_OK_METHOD,
             [&io, stream, done](const amqp_method_t& reply) {
               const auto* ok = static_cast<const amqp_basic_consume_ok_t*>(reply.decoded);
               const std::string tag = bytes_text(ok->consumer_tag);
               if (stream->has_ended()) {
                 // The caller gave up waiting: nobody will read this consumer.
                 if (auto found = io.consumers.find(tag); found != io.consumers.end() && found->second == stream) {
                   io.consumers.erase(found);
                 }
                 amqp_basic_cancel_t cancel{};
                 cancel.consumer_tag = ok->consumer_tag;
                 cancel.nowait = 1;
                 io.write_method(kChannel, AMQP_BASIC_CANCEL_METHOD, &cancel);
                 return;
               }
               // Bound before any delivery for the tag can be read.
               io.consumers[tag] = stream;
               done(stream);
             },
             [&io, tag, stream, done](const std::string& reason) {
               if (auto found = io.consumers.find(tag); found != io.consumers.end() && found->second == stream) {
                 io.consumers.erase(found);
               }
               done(std::unexpected(reason));
             },
             done.gate});
      });
  if (!started && !stream->has_ended()) {
    // Timed out (or refused): a consume-ok that still comes cancels itself.
    stream->end();
    cancel(stream, {});
  }
  return started;
}

void AmqpConnection::cancel(const std::shared_ptr<AmqpDeliveryStream>& stream, std::vector<std::uint64_t> unsettled) {
  io_->post({[stream, unsettled = std::move(unsettled)](Io& io) {
               auto found = std::find_if(io.consumers.begin(), io.consumers.end(),
                                         [&](const auto& entry) { return entry.second == stream; });
               if (!io.channel_open) return;
               if (found != io.consumers.end()) {
                 amqp_basic_cancel_t cancel{};
                 cancel.consumer_tag = as_bytes(found->first);
                 cancel.nowait = 1;
                 const bool sent = io.write_method(kChannel, AMQP_BASIC_CANCEL_METHOD, &cancel);
                 io.consumers.erase(found);
                 if (!sent) return;
               }
               for (const AmqpDelivery& delivery : stream->take_waiting()) io.reject_delivery(delivery.tag);
               for (std::uint64_t tag : unsettled) io.reject_delivery(tag);
             },
             [](const std::string&) {}});  // gone: the broker requeues them itself
}

AmqpResult<> AmqpConnection::publish(std::string_view routing_key, Outgoing message) {
  if (auto valid = check_short_string("queue name", routing_key); !valid) return valid;
  auto gate = CallGate::holding(std::move(message.body), queued_bytes_, settings_.queued_byte_bound);
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto work = [key = std::string(routing_key), id = std::move(message.message_id)](Io& io, Reply<void> done) mutable {
    if (!io.channel_open) return done(std::unexpected(io.channel_error));
    if (io.blocked) return done(std::unexpected(blocked_text(*io.blocked)));
    if (!done.gate->claim()) return;
    auto batch = std::make_shared<Io::PublishBatch>();
    batch->remaining = 1;
    batch->done = done.finish;
    amqp_basic_publish_t args{};
    args.exchange = amqp_empty_bytes;
    args.routing_key = as_bytes(key);
    args.mandatory = 1;
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.delivery_mode = 2;  // persistent
    if (!io.outbox.publish(kChannel, &args, &properties, done.gate->take_body())) {
      const std::string reason = "could not encode the message's frames";
      io.settle(*batch, reason);
      return io.connection_failed(reason, true);
    }
    if (io.confirms) {
      io.unconfirmed.emplace(io.next_publish_seq++,
                             Io::Unconfirmed{std::move(id), batch, std::nullopt, io.outbox.appended()});
    } else {
      // Cut short by a lost connection, content is never stored.
      io.outbox.when_written([&io, batch] { io.settle(*batch, std::nullopt); },
                             [&io, batch](const std::string& reason) { io.settle(*batch, reason); });
    }
  };
  return call<void>(std::move(work), {.gate = std::move(*gate)});
}

AmqpSettleResult AmqpConnection::ack(std::uint64_t tag) {
  return settle_delivery([tag](Io& io) {
    amqp_basic_ack_t ack{tag, /*multiple=*/0};
    return io.write_method(kChannel, AMQP_BASIC_ACK_METHOD, &ack);
  });
}

AmqpSettleResult AmqpConnection::nack(std::uint64_t tag, bool requeue) {
  return settle_delivery([tag, requeue](Io& io) {
    amqp_basic_nack_t nack{tag, /*multiple=*/0, requeue};
    return io.write_method(kChannel, AMQP_BASIC_NACK_METHOD, &nack);
  });
}

AmqpSettleResult AmqpConnection::reject(std::uint64_t tag, bool requeue) {
  return settle_delivery([tag, requeue](Io& io) {
    amqp_basic_reject_t reject{tag, requeue};
    return io.write_method(kChannel, AMQP_BASIC_REJECT_METHOD, &reject);
  });
}

AmqpSettleResult AmqpConnection::settle_delivery(std::function<bool(Io&)> write) {
  // A settlement has no reply: the call waits only until it is written.
  // Given up on before that, it is withdrawn and never written.
  bool outcome_unknown = false;
  auto settled = call<void>(
      [write = std::move(write)](Io& io, Reply<void> done) {
        if (!io.channel_open) return done(std::unexpected(io.channel_error));
        if (!done.gate->claim()) return;
        if (!write(io)) return done(std::unexpected(*io.gone));
        // Cut short by a lost connection, it never reached the broker.
        io.outbox.when_written([done] { done({}); },
                               [done](const std::string& reason) { done(std::unexpected(reason)); });
      },
      {.outcome_unknown = &outcome_unknown});
  if (!settled) return std::unexpected(AmqpSettleFailure{std::move(settled.error()), outcome_unknown});
  return {};
}

}  // namespace talq
