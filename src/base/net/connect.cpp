#include "base/net/connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <exception>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"

namespace talq::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Deadline = steady_clock::time_point;
using Addresses = std::expected<std::vector<ResolvedAddress>, std::string>;

constexpr int kKeepaliveIdleSeconds = 10;
constexpr int kKeepaliveIntervalSeconds = 5;
constexpr int kKeepaliveProbes = 3;

// Rounded up: a wait never ends before the deadline.
milliseconds time_left(Deadline deadline) {
  return std::max(std::chrono::ceil<milliseconds>(deadline - steady_clock::now()), milliseconds(0));
}

struct AddressFailure {
  std::string text;
  bool timed_out = false;
};

// Connects one address within the timeout; the socket comes back blocking.
std::expected<int, AddressFailure> connect_address(const ResolvedAddress& address, milliseconds timeout) {
  const int fd = ::socket(address.family, address.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) return std::unexpected(AddressFailure{os_error_text(errno)});
  auto fail_with = [fd](std::string text, bool timed_out = false) {
    ::close(fd);
    return std::unexpected(AddressFailure{std::move(text), timed_out});
  };
  const ConnectStart started = start_connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length);
  if (started.state == ConnectStart::State::Failed) return fail_with(os_error_text(started.error));
  if (started.state == ConnectStart::State::Pending) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return fail_with(fmt::format("timed out after {} ms", timeout.count()), true);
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

// --- Resolving by a deadline ----------------------------------------------------
//
// The system resolver has no deadline, so a caller that has one hands the
// lookup to a thread of its own and waits for it until then. The thread
// cannot be stopped (getaddrinfo cannot be interrupted): it runs to its end
// detached, holding what it needs, and its answer is dropped when nobody
// waits any more. While it runs, callers that want the same name of the same
// Env wait for it rather than start another, so a resolver that hangs costs
// one thread per name, not one per attempt.

struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Addresses> result;  // set once, under mutex

  void finish(Addresses answer) {
    {
      std::lock_guard lock(mutex);
      result = std::move(answer);
    }
    done.notify_all();
  }
};

// The Env's address stands for it: a lookup holds its Env, so no other Env
// can take that address while the lookup is listed.
using LookupKey = std::tuple<const Env*, std::string, std::uint16_t>;

struct Lookups {
  std::mutex mutex;
  std::map<LookupKey, std::shared_ptr<Lookup>> running;

  void remove(const LookupKey& key, const std::shared_ptr<Lookup>& lookup) {
    std::lock_guard lock(mutex);
    auto found = running.find(key);
    if (found != running.end() && found->second == lookup) running.erase(found);
  }
};

// Never destroyed: a detached lookup may end during the process's exit. A
// child of fork() starts a list of its own (the parent's is left to leak):
// the threads of the lookups listed at the fork do not run in the child, so
// they would never end there, and a mutex held at the fork stays held.
Lookups* current_lookups = nullptr;

void after_fork_in_child() { current_lookups = new Lookups; }

Lookups& lookups() {
  static const bool registered = [] {
    current_lookups = new Lookups;
    return ::pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  }();
  (void)registered;
  return *current_lookups;
}

bool is_numeric_address(const std::string& host) {
  in6_addr parsed{};
  return ::inet_pton(AF_INET, host.c_str(), &parsed) == 1 || ::inet_pton(AF_INET6, host.c_str(), &parsed) == 1;
}

Addresses resolve_on_thread(const std::shared_ptr<const Env>& env, const std::string& host, std::uint16_t port,
                            Deadline deadline, milliseconds given) {
  auto timed_out = [&] { return Addresses(std::unexpected(fmt::format("timed out after {} ms", given.count()))); };
  if (steady_clock::now() >= deadline) return timed_out();

  LookupKey key{env.get(), host, port};
  // Made before it is listed: a failed allocation leaves no empty entry.
  auto made = std::make_shared<Lookup>();
  std::shared_ptr<Lookup> lookup;
  bool start = false;
  {
    Lookups& all = lookups();
    std::lock_guard lock(all.mutex);
    auto [entry, inserted] = all.running.try_emplace(key, made);
    lookup = entry->second;
    start = inserted;
  }
  if (start) {
    try {
      env->start_thread([env, key, lookup] {
           // Nothing may leave the thread: it would end the process. The
           // first answer is short enough to need no allocation.
           Addresses answer = std::unexpected(std::string("out of memory"));
           try {
             answer = env->resolve_tcp(std::get<1>(key), std::get<2>(key));
           } catch (const std::bad_alloc&) {
           } catch (...) {
             try {
               answer = std::unexpected(std::string("the resolver failed"));
             } catch (const std::bad_alloc&) {}
           }
           lookups().remove(key, lookup);
           lookup->finish(std::move(answer));
         })
          .detach();
    } catch (const std::exception& error) {  // std::system_error from the Env, or no memory
      // Callers that joined meanwhile get the same answer.
      lookups().remove(key, lookup);
      lookup->finish(std::unexpected(fmt::format("could not start a resolver thread: {}", error.what())));
    }
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->result.has_value(); })) return timed_out();
  return *lookup->result;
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

std::expected<int, std::string> connect_tcp(const std::shared_ptr<const Env>& env, const std::string& host,
                                            std::uint16_t port, std::string_view address,
                                            milliseconds timeout_per_address, Deadline deadline) {
  const bool bounded = deadline != Deadline::max();
  // The time the whole call has, as its timeouts name it.
  const milliseconds given = bounded ? time_left(deadline) : milliseconds::max();
  const Addresses addresses = bounded && !is_numeric_address(host) ? resolve_on_thread(env, host, port, deadline, given)
                                                                   : env->resolve_tcp(host, port);
  if (!addresses) return std::unexpected(fmt::format("could not resolve {}: {}", debug_quote(host), addresses.error()));

  std::string last_error = "no address";
  for (const ResolvedAddress& entry : *addresses) {
    // Past the deadline an address still gets its start, which looks once
    // without waiting (start_connect): a near peer may answer (or refuse) at
    // once. Only a connect still pending then times out.
    milliseconds timeout = timeout_per_address;
    bool cut = false;
    if (bounded) {
      const milliseconds left = time_left(deadline);
      if (left < timeout) {
        timeout = left;
        cut = true;
      }
    }
    auto connected = connect_address(entry, timeout);
    if (connected) return *connected;
    if (cut && connected.error().timed_out) {
      last_error = fmt::format("timed out after {} ms", given.count());
      break;
    }
    last_error = std::move(connected.error().text);
  }
  return std::unexpected(fmt::format("could not connect to {}: {}", address, last_error));
}

}  // namespace talq::net
