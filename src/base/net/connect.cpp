#include "base/net/connect.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error.hpp"

namespace talq::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kKeepaliveIdleSeconds = 10;
constexpr int kKeepaliveIntervalSeconds = 5;
constexpr int kKeepaliveProbes = 3;

// Connects one address within the timeout; the socket comes back blocking.
std::expected<int, std::string> connect_address(const addrinfo& address, milliseconds timeout) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto fail_with = [fd](std::string text) {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  const ConnectStart started = start_connect(fd, address.ai_addr, address.ai_addrlen);
  if (started.state == ConnectStart::State::Failed) return fail_with(os_error_text(started.error));
  if (started.state == ConnectStart::State::Pending) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
      // Rounded up: a wait never ends before the deadline.
      const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return fail_with(fmt::format("timed out after {} ms", timeout.count()));
      pollfd waiting{fd, POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail_with(os_error_text(errno));
      if (ready > 0) break;
    }
    if (const int error = connect_outcome(fd); error != 0) return fail_with(os_error_text(error));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_with(os_error_text(errno));
  return fd;
}

}  // namespace

ConnectStart start_connect(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(fd, address, length) == 0) return {ConnectStart::State::Connected, 0};
  // After EINTR the handshake goes on as after EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return {ConnectStart::State::Failed, errno};
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1) return {ConnectStart::State::Pending, 0};
  const int error = connect_outcome(fd);
  return {error == 0 ? ConnectStart::State::Connected : ConnectStart::State::Failed, error};
}

int connect_outcome(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

void enable_keepalive(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdleSeconds, sizeof kKeepaliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveIntervalSeconds, sizeof kKeepaliveIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof kKeepaliveProbes);
}

std::expected<int, std::string> connect_tcp(const std::string& host, std::uint16_t port, std::string_view address,
                                            milliseconds timeout_per_address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
  if (status != 0) {
    const std::string reason = status == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(status));
    return std::unexpected(fmt::format("could not resolve {}: {}", debug_quote(host), reason));
  }
  std::expected<int, std::string> result = std::unexpected("no address");
  for (const addrinfo* entry = addresses; entry != nullptr; entry = entry->ai_next) {
    result = connect_address(*entry, timeout_per_address);
    if (result) break;
  }
  ::freeaddrinfo(addresses);
  if (!result) return std::unexpected(fmt::format("could not connect to {}: {}", address, result.error()));
  return result;
}

}  // namespace talq::net
