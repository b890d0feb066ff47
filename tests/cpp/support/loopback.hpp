// Loopback helpers for tests that talk to servers: a free TCP port, a
// scripted peer that accepts one connection and answers whatever it was told
// to (or nothing), to see how a client copes with a server that misbehaves,
// and a listener that never accepts (its full queue makes connects hang).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talq::testing {

// A port on 127.0.0.1 that nothing listened on a moment ago: connecting to it
// is refused.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A socket listening on a free loopback port, which is left in `port`; on
// failure it throws and leaves no socket open.
inline int listen_on_loopback(std::uint16_t& port, int backlog = 8) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Listens on a free loopback port; for each connection it accepts, it waits
// for a request, then sends `answer` (nothing when empty) and keeps the
// connection open until the peer closes it or the ScriptedPeer goes. With
// Then::Close it hangs up instead (the client reads its end); with
// Then::Reset it resets the connection (SO_LINGER 0: the client's next read
// or write fails with ECONNRESET, and a client still sending a large
// command finds it cut off). Keeps the first bytes each connection sent, to
// show what a client asked.
class ScriptedPeer {
 public:
  enum class Then : std::uint8_t { KeepOpen, Close, Reset };

  explicit ScriptedPeer(std::string answer, Then then = Then::KeepOpen) : answer_(std::move(answer)), then_(then) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  // The first read of each connection so far, in the order they came.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Polls in short steps so the destructor can end it.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (wait_readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char buffer[4096];
      const ssize_t got = wait_readable(fd) ? ::recv(fd, buffer, sizeof buffer, 0) : 0;
      if (got > 0) {
        {
          std::lock_guard lock(mutex_);
          requests_.emplace_back(buffer, static_cast<std::size_t>(got));
        }
        if (!answer_.empty()) (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      if (then_ == Then::Reset) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      while (then_ == Then::KeepOpen && wait_readable(fd)) {
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
      ::close(fd);
    }
  }

  std::string answer_;
  const Then then_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Listens on a free loopback port and never accepts: a test sees whether a
// connection arrived (has_pending_connection) or, with the queue filled,
// makes further connects wait for a handshake that never comes.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16) { fd_ = listen_on_loopback(port_, backlog); }
  ~LoopbackListener() {
    for (int fd : clients_) ::close(fd);
    ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Whether a connection is waiting to be accepted (accepts and closes it).
  bool has_pending_connection() {
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    const int client = ::accept(fd_, nullptr, nullptr);
    ::fcntl(fd_, F_SETFL, flags);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

  // Fills the accept queue with connections that are never accepted, so a
  // further connect is left waiting for the handshake.
  void fill_backlog(int connections = 8) {
    for (int i = 0; i < connections; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      clients_.push_back(fd);
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
};

// The number of threads of this process now.
inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace talq::testing
