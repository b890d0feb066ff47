// The frames an AMQP connection has yet to write, in order, and the writing
// of them without ever waiting for the socket.
//
// A peer that stops reading (a broker under a resource alarm) must hold back
// only bytes, never the connection's I/O thread: that thread has to go on
// reading replies, deliveries and the broker's connection.blocked, and to
// notice a caller that gave up. So frames are encoded here, kept in order,
// and written by flush() as far as the socket takes them; the thread polls
// for the rest. A publish's body is kept by reference, never copied.
//
// Progress is counted in bytes: appended() after a frame is appended marks
// its end, and the frame is on the wire once written() reaches that mark.
// when_written() tells a caller that point, or that the connection went
// before it (the frame did not go out whole, so the broker dropped it).
//
// Not thread-safe: the I/O thread's alone.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace talq {

class AmqpOutbox {
 public:
  // `frame_max`: the largest frame the connection agreed on, header and end
  // byte included.
  explicit AmqpOutbox(std::size_t frame_max = 131072);

  bool empty() const { return segments_.empty(); }
  std::uint64_t appended() const { return appended_; }
  std::uint64_t written() const { return written_; }

  // A method frame; false, appending nothing, when its arguments (the
  // library's struct for method `id`) cannot be encoded in one frame.
  bool method(std::uint16_t channel, std::uint32_t id, void* args);
  void heartbeat();
  // basic.publish (`args`: the library's struct), its content header with
  // `properties` (basic's) and the body in frames of at most frame_max.
  bool publish(std::uint16_t channel, void* args, void* properties, std::shared_ptr<const std::string> body);

  // `written` once every byte appended so far is written, or `lost` with the
  // reason if the connection goes first.
  void when_written(std::function<void()> written, std::function<void(const std::string&)> lost);

  // Writes what the socket takes now, without waiting. 0, or the errno of a
  // failed write (the connection is then lost: see abandon()).
  int flush(int fd);
  // The connection is gone: drops what is left and tells every waiting
  // when_written its `lost`.
  void abandon(const std::string& reason);

 private:
  // Bytes of ours, then a stretch of a body kept alive by `keep`.
  struct Segment {
    std::string own;
    std::string_view borrowed;
    std::shared_ptr<const std::string> keep;
  };
  struct Waiter {
    std::uint64_t end;
    std::function<void()> written;
    std::function<void(const std::string&)> lost;
  };

  void append(Segment segment);
  // The written frames' waiters, in order.
  void notify();

  std::size_t frame_max_;
  std::string scratch_;  // a method's arguments, as large as one frame holds
  std::deque<Segment> segments_;
  std::size_t front_offset_ = 0;  // bytes of the front segment already written
  std::uint64_t appended_ = 0;
  std::uint64_t written_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace talq
