/*
 * Turns AMQP frames into an ordered deque of segments and writes them with non-blocking `sendmsg`,
 * never waiting on the socket. Each segment is bytes of its own followed by an optional view into
 * a publish body, and the `keep` pointer holds that body alive. `appended_` grows as segments are
 * queued and `written_` grows as bytes leave. A waiter records the `appended_` mark at the time it
 * is added and fires once `written_` reaches that mark. The I/O thread calls `flush` whenever the
 * socket can take more; after `flush` returns an error it calls `abandon`.
 */
#include "queue/internal/amqp_outbox.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace talq {
namespace {

constexpr std::size_t kFrameHeaderBytes = 7;  // type, channel, payload size
constexpr char kFrameEnd = '\xCE';
// Segments handed to one sendmsg: each is at most two pieces.
constexpr std::size_t kMaxPieces = 64;

// Big-endian, high byte first, as AMQP's wire integers are.
void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void put_u32(std::string& out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
  put_u16(out, static_cast<std::uint16_t>(value));
}

void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}

void put_frame_header(std::string& out, std::uint8_t type, std::uint16_t channel, std::size_t payload_size) {
  out.push_back(static_cast<char>(type));
  put_u16(out, channel);
  put_u32(out, static_cast<std::uint32_t>(payload_size));
}

}  // namespace

// `frame_max_` is declared before `scratch_` in the class, so it is already clamped here.
// `scratch_` holds the largest method payload one frame can carry: frame_max minus the 7-byte
// header, the 4-byte method id and the end byte. With the default of 131072 that is 131060 bytes.
AmqpOutbox::AmqpOutbox(std::size_t frame_max)
    : frame_max_(std::max<std::size_t>(frame_max, AMQP_FRAME_MIN_SIZE)),
      scratch_(frame_max_ - kFrameHeaderBytes - 4 - 1, '\0') {}

bool AmqpOutbox::method(std::uint16_t channel, std::uint32_t id, void* args) {
  // A method frame's payload: its number, then its encoded arguments.
  const int size = amqp_encode_method(id, args, amqp_bytes_t{scratch_.size(), scratch_.data()});
  // A negative size is the library's failure, for example arguments larger than `scratch_`;
  // nothing has been appended yet.
  if (size < 0) return false;
  std::string frame;
  frame.reserve(kFrameHeaderBytes + 4 + static_cast<std::size_t>(size) + 1);
  // The payload size counts the 4-byte method id in front of the encoded arguments.
  put_frame_header(frame, AMQP_FRAME_METHOD, channel, 4 + static_cast<std::size_t>(size));
  put_u32(frame, id);
  frame.append(scratch_.data(), static_cast<std::size_t>(size));
  frame.push_back(kFrameEnd);
  append({std::move(frame), {}, nullptr});
  return true;
}

void AmqpOutbox::heartbeat() {
  std::string frame;
  // A heartbeat is always on channel 0 and has an empty payload, so the frame is 8 bytes.
  put_frame_header(frame, AMQP_FRAME_HEARTBEAT, 0, 0);
  frame.push_back(kFrameEnd);
  append({std::move(frame), {}, nullptr});
}

bool AmqpOutbox::publish(std::uint16_t channel, void* args, void* properties, std::shared_ptr<const std::string> body) {
  std::array<char, 1024> encoded;
  // The properties are encoded before `method` runs, so a failure at either step leaves nothing
  // appended.
  const int properties_size = amqp_encode_properties(AMQP_BASIC_CLASS, properties, {encoded.size(), encoded.data()});
  if (properties_size < 0 || !method(channel, AMQP_BASIC_PUBLISH_METHOD, args)) return false;
  // The content header: class, weight 0, body size, properties.
  std::string head;
  // 12 payload bytes come before the properties: 2 for the class, 2 for the weight and 8 for the
  // body size.
  put_frame_header(head, AMQP_FRAME_HEADER, channel, 12 + static_cast<std::size_t>(properties_size));
  put_u16(head, AMQP_BASIC_CLASS);
  put_u16(head, 0);
  put_u64(head, body->size());
  head.append(encoded.data(), static_cast<std::size_t>(properties_size));
  head.push_back(kFrameEnd);
  // Body frames: each segment ends the frame before it and carries the next
  // one's header and bytes.
  const std::size_t fragment_max = frame_max_ - kFrameHeaderBytes - 1;
  const std::string_view bytes(*body);
  Segment segment{std::move(head), {}, nullptr};
  // A 300000-byte body gives fragments of 131064, 131064 and 37872 bytes, queued as four segments:
  // [content header + body header 1 | fragment 1], [end + header 2 | fragment 2], [end + header 3
  // | fragment 3], and [end]. An empty body queues the content header alone and no body frame.
  for (std::size_t at = 0; at < bytes.size(); at += fragment_max) {
    const std::string_view fragment = bytes.substr(at, fragment_max);
    put_frame_header(segment.own, AMQP_FRAME_BODY, channel, fragment.size());
    segment.borrowed = fragment;
    segment.keep = body;
    append(std::exchange(segment, Segment{std::string(1, kFrameEnd), {}, nullptr}));
  }
  append(std::move(segment));
  return true;
}

void AmqpOutbox::when_written(std::function<void()> written, std::function<void(const std::string&)> lost) {
  // The callback runs at once, inside this call, when nothing is pending. Because `appended_`
  // never decreases, the waiters stay sorted by `end`, which `notify` relies on.
  if (written_ == appended_) return written();
  waiters_.push_back({appended_, std::move(written), std::move(lost)});
}

void AmqpOutbox::append(Segment segment) {
  appended_ += segment.own.size() + segment.borrowed.size();
  segments_.push_back(std::move(segment));
}

int AmqpOutbox::flush(int fd) {
  while (!segments_.empty()) {
    std::array<iovec, 2 * kMaxPieces> pieces;
    std::size_t count = 0;
    std::size_t skip = front_offset_;
    for (const Segment& segment : segments_) {
      // Stops gathering before a segment whose two pieces might not both fit, so each segment is
      // gathered whole and the array never overruns.
      if (count + 2 > pieces.size()) break;
      std::string_view own = segment.own;
      std::string_view borrowed = segment.borrowed;
      // Only the front segment has bytes to skip, taken first from `own` and then from `borrowed`.
      // With `own` of 8 bytes and an offset of 20, `own` goes empty and `borrowed` loses 12 bytes.
      const std::size_t from_own = std::min(skip, own.size());
      own.remove_prefix(from_own);
      borrowed.remove_prefix(skip - from_own);
      skip = 0;
      if (!own.empty()) pieces[count++] = {const_cast<char*>(own.data()), own.size()};
      if (!borrowed.empty()) pieces[count++] = {const_cast<char*>(borrowed.data()), borrowed.size()};
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    // `MSG_DONTWAIT` keeps the call from blocking. `MSG_NOSIGNAL` turns a closed peer into an
    // `EPIPE` error instead of a `SIGPIPE`.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // The socket is full: waiters are still notified below and 0 is returned, so the caller
      // polls for writability and calls again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // `errno` is saved before `notify`, because the callbacks it runs may change it.
      const int error = errno;
      notify();  // what earlier sends finished went out whole
      return error;
    }
    written_ += static_cast<std::uint64_t>(sent);
    // Pops every segment the send covered, which releases its body reference, and records a partly
    // written front segment in `front_offset_`.
    for (auto left = static_cast<std::size_t>(sent); left > 0;) {
      const Segment& front = segments_.front();
      const std::size_t remaining = front.own.size() + front.borrowed.size() - front_offset_;
      if (left < remaining) {
        front_offset_ += left;
        break;
      }
      left -= remaining;
      front_offset_ = 0;
      segments_.pop_front();
    }
  }
  notify();
  return 0;
}

void AmqpOutbox::notify() {
  // Stops at the first waiter still unfinished. Each waiter is popped before its callback runs, so
  // a callback that calls `when_written` only adds to the back.
  while (!waiters_.empty() && waiters_.front().end <= written_) {
    Waiter waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter.written();
  }
}

void AmqpOutbox::abandon(const std::string& reason) {
  segments_.clear();
  front_offset_ = 0;
  // The waiters are swapped out before any `lost` runs, so those callbacks see an empty list. The
  // `appended_` and `written_` counters are left as they are.
  for (Waiter& waiter : std::exchange(waiters_, {})) waiter.lost(reason);
}

}  // namespace talq
