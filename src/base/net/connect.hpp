// TCP connections with a deadline, tried over every address a name resolves
// to, and the keepalive every long-lived connection gets.
//
// The steps of one address (open a non-blocking socket, start the
// connection, read its outcome) are shared by both I/O models: a blocking
// client waits between them with poll (connect_tcp does all of it), an
// asio coroutine with its own wait. Callable from any thread; connect_tcp
// blocks its caller until its deadline at most (without one, for the timeout
// per address times the addresses, plus resolving).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.hpp"

namespace talq::net {

// How a started connection stands.
struct ConnectStart {
  enum class State : std::uint8_t { Connected, Pending, Failed } state = State::Failed;
  int error = 0;  // errno, when Failed
};

// Starts connecting the non-blocking socket `fd`. A near peer (loopback above
// all) often completes the handshake at once, which comes back as Connected.
ConnectStart start_connect(int fd, const sockaddr* address, socklen_t length);

// The outcome of a connection that was Pending once its socket turned
// writable: 0 or the errno.
int connect_outcome(int fd);

// A peer that stops answering keepalive probes is lost after about
// 10 + 3 * 5 s (the system default would wait more than two hours).
void enable_keepalive(int fd);

// Resolves `host` through the Env and connects to each of its addresses in
// turn until one answers: a blocking socket (close-on-exec) or the error
// text, "could not resolve \"host\": ..." or "could not connect to
// <address>: ..." (the last address's reason, e.g. "timed out after
// 500 ms"). `address` is how the message names the target ("host:port").
//
// Each address gets at most `timeout_per_address`; one that fails sooner
// leaves its time to the next. With a `deadline`, all of it (resolving
// included) ends by then: an address gets no more than the time left, and a
// connect or a resolution cut short by the deadline reports "timed out after
// N ms", N being the time the whole call had. Resolving a name then runs on
// a thread started through the Env, which the caller stops waiting for at
// the deadline; a late answer is dropped, and callers that want the same
// name of the same Env meanwhile wait for that one lookup instead of
// starting another (a child of fork() does not wait for its parent's). A
// numeric address, or any host without a deadline, is resolved on the
// caller's thread.
std::expected<int, std::string> connect_tcp(
    const std::shared_ptr<const Env>& env, const std::string& host, std::uint16_t port, std::string_view address,
    std::chrono::milliseconds timeout_per_address,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace talq::net
