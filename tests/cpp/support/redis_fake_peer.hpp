// A Redis peer that never stops talking, for tests of how a client bounds
// what a peer sends: it accepts connections on a free loopback port and, once
// a request arrives on one, sends `prefix`, then `chunk` again and again with
// `pause` between (a flood when zero, a drip otherwise) until the client
// closes or the peer goes. Writes never block: a client that stops reading
// only slows it down.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "loopback.hpp"

namespace talq::testing {

class StreamingRedisPeer {
 public:
  StreamingRedisPeer(std::string prefix, std::string chunk, std::chrono::milliseconds pause)
      : prefix_(std::move(prefix)), chunk_(std::move(chunk)), pause_(pause) {
    // A flood goes out in blocks of about 64 KB.
    if (pause_.count() == 0 && !chunk_.empty()) {
      std::string block;
      while (block.size() < 64 * 1024) block += chunk_;
      chunk_ = std::move(block);
    }
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingRedisPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  StreamingRedisPeer(const StreamingRedisPeer&) = delete;
  StreamingRedisPeer& operator=(const StreamingRedisPeer&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  // Bytes sent so far, over every connection.
  std::uint64_t bytes_sent() const { return sent_; }

 private:
  // Waits in short steps so the destructor can end it; false when stopped.
  bool wait_for(int fd, short events) {
    while (!stop_) {
      pollfd waiting{fd, events, 0};
      if (::poll(&waiting, 1, 20) > 0) return true;
    }
    return false;
  }

  // False when the client is gone or the peer stops.
  bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (!wait_for(fd, POLLOUT)) return false;
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  void serve() {
    while (wait_for(listener_, POLLIN)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char request[4096];
      if (wait_for(fd, POLLIN) && ::recv(fd, request, sizeof request, 0) > 0 && send_all(fd, prefix_)) {
        while (send_all(fd, chunk_)) {
          using std::chrono::milliseconds;
          for (auto slept = milliseconds(0); slept < pause_ && !stop_; slept += milliseconds(10)) {
            std::this_thread::sleep_for(milliseconds(10));
          }
        }
      }
      ::close(fd);
    }
  }

  std::string prefix_;
  std::string chunk_;
  std::chrono::milliseconds pause_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace talq::testing
