// One plain TCP connection to a Redis server, speaking RESP2 one command at a
// time: the command goes out as an argument vector (binary-safe: spaces, CR LF
// and NUL bytes pass unchanged; long arguments are sent from the caller's
// memory, never copied), the caller waits for its reply.
//
// Replies are parsed by hiredis's reader; the socket is our own, for three
// reasons: writes use MSG_NOSIGNAL (a server that goes away must not kill the
// process with SIGPIPE), every wait has a deadline (a peer that never answers
// gives an error, not a hang), and the behaviour is the same on every hiredis
// version the project builds against. TCP keepalive probes an idle socket
// after 10 s, every 5 s, 3 times: a peer that went away without closing is
// found within about 25 s, before a long wait (a BLPOP's) runs out.
//
// Every command has one deadline for sending and for its whole reply: each
// socket wait is given the time left, so a peer that drips a byte now and
// then cannot stretch it. A reply tree is bounded as a whole (its elements
// and bytes, as held in memory) by the same bound as one string, so no peer
// can make the client hold more than about that, whatever it sends. Once a
// command went out whole, a reply that does not come in time, or a
// connection the server closes or resets before its reply, leaves the
// outcome unknown, and the error says so ("...; the command may have run").
// A command that failed before it went out whole cannot have run, and its
// error does not say so ("could not send to the server: ...", "timed out
// sending to the server after 5000 ms"): sending it again is safe.
//
// After an I/O failure, a timeout or a reply that is not RESP2 the connection
// is broken for good (its stream position is unknown): every later command
// fails at once and the owner opens a new one. An error reply of the server
// ("ERR ...", "WRONGTYPE ...") is a failure of that command only.
//
// A connection is used by one thread at a time; RedisConnectionManager shares
// one between threads.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "redis/reply.hpp"
#include "redis/url.hpp"

namespace talq {

struct RedisConnectOptions {
  // Per address tried; a connect with a deadline (open's third argument)
  // ends by it whatever this allows.
  std::chrono::milliseconds connect_timeout{1000};
  // The longest a command may take, sending and its whole reply (commands
  // that block on the server pass their own). On a shared connection the
  // wait for the connection and a reconnect come out of it too.
  std::chrono::milliseconds command_timeout{5000};
  // The longest string a reply may carry (the server's own default limit).
  // A reply that needs more bytes held unparsed than that, plus a little
  // room, breaks the connection: a peer cannot make the client buffer
  // without bound. The same bound holds for a whole reply tree, each value
  // counted with its bytes in memory (an element of an array costs
  // sizeof(RedisReply), about 80 bytes, even when empty).
  std::size_t max_reply_string_bytes = std::size_t{512} << 20;
  // Pauses between the attempts of a connect with retries: one attempt more
  // than pauses. A refused connection gives up after their sum.
  std::vector<std::chrono::milliseconds> retry_pauses{std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                                                      std::chrono::milliseconds(400), std::chrono::milliseconds(800)};
  // Sleeps the retry pauses, resolves the host and, for a connect with a
  // deadline, starts the thread the resolving runs on.
  std::shared_ptr<const Env> env = Env::standard();
};

class RedisConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Now plus `timeout`; a timeout too long to add is no deadline (max()).
  static Deadline deadline_after(std::chrono::milliseconds timeout);

  // One attempt: resolve, connect, AUTH when the URL has a password, SELECT
  // when its database is not 0. The RedisError says which step failed:
  // "could not connect to 127.0.0.1:6380: Connection refused (os error 111)",
  // "authentication failed: WRONGPASS ...", "could not select database 99: ...".
  // Each address the host resolves to is given the connect timeout;
  // resolving has no time limit but the system resolver's own.
  static TALQResult<RedisConnection> open(const RedisConnectionInfo& info, const RedisConnectOptions& options);
  // The same, all of it (resolving, connecting, AUTH, SELECT) done by
  // `deadline`: the addresses share the time left, each getting at most the
  // connect timeout, and a step cut short by the deadline says "timed out
  // after N ms" (N the time the connect had), e.g. "could not resolve
  // \"host\": timed out after 300 ms" (see net::connect_tcp).
  static TALQResult<RedisConnection> open(const RedisConnectionInfo& info, const RedisConnectOptions& options,
                                          Deadline deadline);
  // Connects at once, trying again after each of the options' retry pauses
  // while the network fails (refused, unreachable, timed out, unresolved).
  // Refused credentials and a database that cannot be selected end it.
  static TALQResult<RedisConnection> open_with_retries(const RedisConnectionInfo& info,
                                                       const RedisConnectOptions& options);

  RedisConnection(RedisConnection&& other) noexcept;
  RedisConnection& operator=(RedisConnection&& other) noexcept;
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;
  ~RedisConnection();

  // Sends one command and waits up to the command timeout for its reply.
  TALQResult<RedisReply> command(std::span<const std::string_view> args);
  TALQResult<RedisReply> command(std::initializer_list<std::string_view> args) {
    return command(std::span<const std::string_view>(args.begin(), args.size()));
  }
  // The same with a wait of its own, for commands that block on the server.
  TALQResult<RedisReply> command(std::span<const std::string_view> args, std::chrono::milliseconds timeout);
  TALQResult<RedisReply> command(std::initializer_list<std::string_view> args, std::chrono::milliseconds timeout) {
    return command(std::span<const std::string_view>(args.begin(), args.size()), timeout);
  }
  // The same by a deadline set by the caller, whose error names `timeout`
  // as the wait (a caller that spent part of its time waiting for the
  // connection reports its whole wait).
  TALQResult<RedisReply> command(std::span<const std::string_view> args, Deadline deadline,
                                 std::chrono::milliseconds timeout);

  bool is_broken() const { return fd_ < 0; }
  // Whether the server has closed its side or sent something unasked; a
  // connection in that state would fail its next command. One poll(2) call.
  bool peer_closed() const;

 private:
  struct Reader;
  RedisConnection(int fd, const RedisConnectOptions& options);
  static TALQResult<RedisConnection> attempt(const RedisConnectionInfo& info, const RedisConnectOptions& options,
                                             Deadline deadline, bool& network_failure);

  TALQResult<RedisReply> exchange(std::span<const std::string_view> args, Deadline deadline,
                                  std::chrono::milliseconds timeout);
  void encode(std::span<const std::string_view> args);
  TALQResult<> send_encoded(Deadline deadline, std::chrono::milliseconds timeout);
  TALQError break_with(std::string text);
  // Fits the socket's wait to the time left before `deadline`; false when
  // none is left or the socket refused.
  bool fit_socket_timeout(int option, std::chrono::milliseconds& current, Deadline deadline);
  std::size_t max_unread_bytes() const;

  int fd_ = -1;
  std::unique_ptr<Reader> reader_;
  std::chrono::milliseconds command_timeout_;
  std::chrono::milliseconds receive_timeout_;  // as set on the socket
  std::chrono::milliseconds send_timeout_;     // as set on the socket
  std::size_t max_reply_string_bytes_;
  // The command being sent: its encoding with every short argument copied
  // in, the long arguments that go out from the caller's memory between its
  // bytes, and the pieces handed to sendmsg. Reused from command to command
  // while small.
  struct Splice {
    std::size_t at;  // the offset in out_ the argument goes before
    std::string_view arg;
  };
  std::string out_;
  std::vector<Splice> splices_;
  std::vector<iovec> pieces_;
};

}  // namespace talq
