// The AMQP broker of the tests, and peers that stand in for it.
//
// scripts/test starts one RabbitMQ node on loopback and names it in
// TALQTEST_AMQP_URL. Tests that need it derive their fixture from
// AmqpServerTest, which skips the test with a clear message when the variable
// is unset.
//
// TcpProxy forwards one loopback port to another, so a test can cut a client
// off its broker (kill) without touching the broker.
//
// FakeAmqpPeer is a broker that speaks just enough of AMQP 0-9-1 to log a
// client in and answer channel.open, confirm.select, queue.declare, basic.qos
// and basic.consume (publishes are read and never confirmed); once the
// client's channel is open, or once it consumes, it runs the test's script on
// a thread of its own, which writes what it likes (a misbehaving broker).
// With `stop_reading` it reads nothing more from then on, like a broker under
// a resource alarm, until resume_reading(). close_after() has it go away
// right after reading one method (with its content, for a publish), before
// any reply: the client cannot know whether it took effect.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace talq::testing {

inline std::optional<std::string> amqp_test_url() {
  const char* url = std::getenv("TALQTEST_AMQP_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

inline constexpr const char* kAmqpSkipMessage =
    "TALQTEST_AMQP_URL is not set: start a RabbitMQ node on loopback and name it there (scripts/test does both)";

class AmqpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto url = amqp_test_url();
    if (!url) GTEST_SKIP() << kAmqpSkipMessage;
    url_ = *url;
  }

  // The broker's "host:port".
  std::string broker_address() const {
    const auto at = url_.find('@');
    std::string rest = url_.substr(at == std::string::npos ? url_.find("//") + 2 : at + 1);
    return rest.substr(0, rest.find('/'));
  }
  // The broker's URL with another address in place of its own.
  std::string url_via(const std::string& address) const {
    const std::string own = broker_address();
    std::string url = url_;
    url.replace(url.find(own), own.size(), address);
    return url;
  }

  std::string url_;
};

namespace amqp_detail {

// Waits in short steps until `fd` has `events` or `stop` is set.
inline bool wait_for(int fd, short events, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd waiting{fd, events, 0};
    if (::poll(&waiting, 1, 20) > 0) return true;
  }
  return false;
}

inline bool read_exactly(int fd, char* out, std::size_t size, const std::atomic<bool>& stop) {
  while (size > 0) {
    if (!wait_for(fd, POLLIN, stop)) return false;
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace amqp_detail

class TcpProxy {
 public:
  explicit TcpProxy(std::string target_host_port) {
    const auto colon = target_host_port.rfind(':');
    target_port_ = static_cast<std::uint16_t>(std::stoi(target_host_port.substr(colon + 1)));
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpProxy() {
    kill();
    thread_.join();
    ::close(listener_);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Drops every connection through it at once, as a dead network would.
  void kill() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void serve() {
    std::vector<std::thread> pumps;
    while (amqp_detail::wait_for(listener_, POLLIN, stop_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(target_port_);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        fds_.insert(fds_.end(), {client, upstream});
        if (stop_) {
          ::shutdown(client, SHUT_RDWR);
          ::shutdown(upstream, SHUT_RDWR);
        }
      }
      pumps.emplace_back([this, client, upstream] { pump(client, upstream); });
      pumps.emplace_back([this, client, upstream] { pump(upstream, client); });
    }
    for (auto& pump : pumps) pump.join();
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::close(fd);
  }

  void pump(int from, int to) {
    char buffer[65536];
    while (amqp_detail::wait_for(from, POLLIN, stop_)) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) return;
        sent += m;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t target_port_ = 0;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;
  std::thread thread_;
};

class FakeAmqpPeer {
 public:
  enum class Start { ChannelOpen, Consume };

  // What the script writes with: whole frames, from the script's thread.
  class Writer {
   public:
    explicit Writer(FakeAmqpPeer& peer) : peer_(peer) {}
    bool method(std::uint16_t channel, std::uint16_t class_id, std::uint16_t method_id, std::string args = {}) {
      return peer_.send_method(channel, class_id, method_id, args);
    }
    bool deliver(std::string_view consumer_tag, std::uint64_t delivery_tag) {
      return method(
          1, 60, 60,
          short_str(consumer_tag) + long_long(delivery_tag) + std::string(1, '\0') + short_str("") + short_str("q"));
    }
    // A content header of class basic without properties.
    bool header(std::uint64_t body_size) {
      return peer_.send_frame(2, 1, short_int(60) + short_int(0) + long_long(body_size) + short_int(0));
    }
    bool body(std::string_view bytes) { return peer_.send_frame(3, 1, std::string(bytes)); }
    // `count` heartbeat frames in one write.
    bool heartbeats(std::size_t count) { return peer_.send_bytes(empty_frames(8, count)); }
    // Bytes as they stand, in one write.
    bool raw(const std::string& bytes) { return peer_.send_bytes(bytes); }
    bool stopping() const { return peer_.stop_; }

   private:
    FakeAmqpPeer& peer_;
  };
  using Script = std::function<void(Writer&, const std::string& consumer_tag)>;

  // `heartbeat_seconds`: the interval the peer proposes (0: none of its own,
  // the client keeps its own). `with_open_ok`: bytes written in one write
  // with connection.open-ok, so the client's login reads them with it.
  FakeAmqpPeer(Start start, Script script, bool stop_reading = false, std::uint16_t heartbeat_seconds = 0,
               std::string with_open_ok = {})
      : start_(start),
        script_(std::move(script)),
        stop_reading_(stop_reading),
        heartbeat_seconds_(heartbeat_seconds),
        with_open_ok_(std::move(with_open_ok)) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAmqpPeer() {
    stop_ = true;
    thread_.join();
    if (script_thread_.joinable()) script_thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listener_);
  }
  FakeAmqpPeer(const FakeAmqpPeer&) = delete;
  FakeAmqpPeer& operator=(const FakeAmqpPeer&) = delete;

  std::string url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_); }
  // Bytes the script has written so far.
  std::uint64_t bytes_written() const { return written_; }
  // Heartbeat frames read from the client so far.
  std::uint64_t heartbeats_read() const { return heartbeats_read_; }
  // Frames of method class_id.method_id read so far.
  std::uint64_t methods_read(std::uint16_t class_id, std::uint16_t method_id) const {
    std::lock_guard lock(methods_mutex_);
    const auto found = methods_read_.find(class_id * 1000 + method_id);
    return found == methods_read_.end() ? 0 : found->second;
  }
  void resume_reading() { reading_ = true; }
  // Bytes the client wrote that the peer has not read (while it does not
  // read: how far a client's write has got).
  std::size_t unread_bytes() const {
    int unread = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &unread) != 0) return 0;
    return static_cast<std::size_t>(unread);
  }
  // The connection closes, unanswered, once the next class_id.method_id is read.
  void close_after(std::uint16_t class_id, std::uint16_t method_id) { close_after_ = class_id * 1000 + method_id; }

  // Big-endian fields and the protocol's short and long strings.
  static std::string short_int(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
  static std::string long_int(std::uint32_t v) {
    return short_int(static_cast<std::uint16_t>(v >> 16)) + short_int(static_cast<std::uint16_t>(v));
  }
  static std::string long_long(std::uint64_t v) {
    return long_int(static_cast<std::uint32_t>(v >> 32)) + long_int(static_cast<std::uint32_t>(v));
  }
  static std::string short_str(std::string_view s) {
    return std::string(1, static_cast<char>(s.size())) + std::string(s);
  }
  static std::string long_str(std::string_view s) {
    return long_int(static_cast<std::uint32_t>(s.size())) + std::string(s);
  }
  // One whole frame.
  static std::string frame(std::uint8_t type, std::uint16_t channel, const std::string& payload) {
    return std::string(1, static_cast<char>(type)) + short_int(channel) +
           long_int(static_cast<std::uint32_t>(payload.size())) + payload + '\xCE';
  }
  // `count` frames of `type` on channel 0 with no payload.
  static std::string empty_frames(std::uint8_t type, std::size_t count) {
    std::string frames;
    for (std::size_t i = 0; i < count; ++i)
      frames += std::string(1, static_cast<char>(type)) + std::string(6, '\0') + '\xCE';
    return frames;
  }

 private:
  bool send_frame(std::uint8_t type, std::uint16_t channel, const std::string& payload) {
    return send_bytes(frame(type, channel, payload));
  }
  // The script's writes give way to the replies, which would otherwise
  // wait behind a script that writes without pause.
  bool send_bytes(const std::string& frame) {
    const bool reply = std::this_thread::get_id() == serve_id_;
    if (reply) {
      ++replies_waiting_;
    } else {
      while (replies_waiting_ > 0 && !stop_) std::this_thread::yield();
    }
    std::lock_guard lock(write_mutex_);
    struct Done {
      std::atomic<int>& count;
      bool reply;
      ~Done() {
        if (reply) --count;
      }
    } done{replies_waiting_, reply};
    for (std::size_t sent = 0; sent < frame.size();) {
      if (!amqp_detail::wait_for(fd_, POLLOUT, stop_)) return false;
      const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
    }
    return true;
  }
  bool send_method(std::uint16_t channel, std::uint16_t class_id, std::uint16_t method_id,
                   const std::string& args = {}) {
    return send_frame(1, channel, short_int(class_id) + short_int(method_id) + args);
  }

  void begin(const std::string& consumer_tag) {
    if (script_thread_.joinable()) return;
    if (stop_reading_) reading_ = false;
    script_thread_ = std::thread([this, consumer_tag] {
      Writer writer(*this);
      script_(writer, consumer_tag);
    });
  }

  void serve() {
    serve_id_ = std::this_thread::get_id();
    if (!amqp_detail::wait_for(listener_, POLLIN, stop_)) return;
    fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return;
    char protocol[8];
    if (!amqp_detail::read_exactly(fd_, protocol, sizeof protocol, stop_)) return;
    // connection.start: 0-9, no server properties, PLAIN, en_US.
    send_method(0, 10, 10, std::string{0, 9} + long_int(0) + long_str("PLAIN") + long_str("en_US"));
    int last_method = 0;
    std::uint64_t content_left = 0;
    while (!stop_) {
      if (!reading_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      char head[7];
      if (!amqp_detail::read_exactly(fd_, head, sizeof head, stop_)) return;
      const std::uint32_t size = (std::uint32_t{static_cast<unsigned char>(head[3])} << 24) |
                                 (std::uint32_t{static_cast<unsigned char>(head[4])} << 16) |
                                 (std::uint32_t{static_cast<unsigned char>(head[5])} << 8) |
                                 std::uint32_t{static_cast<unsigned char>(head[6])};
      std::string payload(size + 1, '\0');
      if (!amqp_detail::read_exactly(fd_, payload.data(), payload.size(), stop_)) return;
      if (head[0] == 8) ++heartbeats_read_;
      if (head[0] == 2 && size >= 12) {  // a content header: its body size
        content_left = 0;
        for (int i = 4; i < 12; ++i) content_left = (content_left << 8) | static_cast<unsigned char>(payload[i]);
      } else if (head[0] == 3) {
        content_left -= std::min<std::uint64_t>(content_left, size);
      }
      if ((head[0] == 2 || head[0] == 3) && content_left == 0 && last_method == close_after_) {
        ::shutdown(fd_, SHUT_RDWR);
        return;
      }
      if (head[0] != 1 || size < 4) continue;  // content and heartbeats: read and dropped
      const std::uint16_t channel =
          static_cast<std::uint16_t>((static_cast<unsigned char>(head[1]) << 8) | static_cast<unsigned char>(head[2]));
      const int class_id = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
      const int method_id = (static_cast<unsigned char>(payload[2]) << 8) | static_cast<unsigned char>(payload[3]);
      const std::string_view args(payload.data() + 4, size - 4);
      last_method = class_id * 1000 + method_id;
      {
        std::lock_guard lock(methods_mutex_);
        ++methods_read_[last_method];
      }
      // A publish closes once its content is read too.
      if (last_method == close_after_ && last_method != 60040) {
        ::shutdown(fd_, SHUT_RDWR);
        return;
      }
      answer(channel, class_id, method_id, args);
    }
  }

  static std::string short_str_at(std::string_view args, std::size_t offset, std::size_t* next = nullptr) {
    if (offset >= args.size()) return {};
    const std::size_t length = static_cast<unsigned char>(args[offset]);
    if (next) *next = offset + 1 + length;
    return std::string(args.substr(offset + 1, length));
  }

  void answer(std::uint16_t channel, int class_id, int method_id, std::string_view args) {
    switch (class_id * 1000 + method_id) {
      case 10011:  // start-ok: tune with 128 KiB frames
        send_method(0, 10, 30, short_int(0) + long_int(131072) + short_int(heartbeat_seconds_));
        return;
      case 10040:  // open-ok
        send_bytes(frame(1, 0, short_int(10) + short_int(41) + short_str("")) + with_open_ok_);
        return;
      case 10050:
        send_method(0, 10, 51);
        stop_ = true;
        return;  // close-ok
      case 20010:
        send_method(channel, 20, 11, long_str(""));
        if (start_ == Start::ChannelOpen) begin({});
        return;
      case 20040: send_method(channel, 20, 41); return;
      case 85010: send_method(channel, 85, 11); return;
      case 50010: send_method(channel, 50, 11, short_str(short_str_at(args, 2)) + long_int(0) + long_int(0)); return;
      case 60010: send_method(channel, 60, 11); return;
      case 60020: {
        std::size_t after_queue = 0;
        short_str_at(args, 2, &after_queue);
        std::string tag = short_str_at(args, after_queue);
        if (tag.empty()) tag = "fake-consumer";
        send_method(channel, 60, 21, short_str(tag));
        if (start_ == Start::Consume) begin(tag);
        return;
      }
      default: return;
    }
  }

  Start start_;
  Script script_;
  bool stop_reading_;
  std::uint16_t heartbeat_seconds_;
  const std::string with_open_ok_;
  std::atomic<std::uint64_t> heartbeats_read_{0};
  std::atomic<bool> reading_{true};
  std::atomic<int> close_after_{0};
  mutable std::mutex methods_mutex_;
  std::map<int, std::uint64_t> methods_read_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<int> fd_{-1};
  std::mutex write_mutex_;
  std::atomic<int> replies_waiting_{0};
  std::thread::id serve_id_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::thread script_thread_;
};

}  // namespace talq::testing
