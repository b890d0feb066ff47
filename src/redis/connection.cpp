#include "redis/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <type_traits>
#include <utility>

#include <hiredis/hiredis.h>

#include "base/net/connect.hpp"

namespace talq {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// --- Reply building ---------------------------------------------------------
//
// hiredis's reader calls these to build each value of a reply; they build our
// RedisReply tree directly. The root is allocated, every other value lives in
// its parent's element vector, appended in order (the reader creates the
// elements of an array one after another, depth first). Returning nullptr
// makes the reader stop with an error; the reason is left here for the
// caller, which runs on the same thread.
//
// Every value is charged to the reply's budget before it is built: its node,
// the bytes of its string, and for an array the element slots its vector
// holds (what it reserves up front, and each growth). A peer that announces
// a huge array and sends empty values without end (four bytes on the wire
// each, eighty in memory) is refused once the tree reaches the bound.

// Arrays nested deeper than this are refused. Redis itself never nests more
// than a few levels; the cap keeps a hostile peer from building a deep tree.
constexpr int kMaxReplyDepth = 16;
// Room reserved up front for an array: the count comes from the peer, so
// memory grows with the elements that actually arrive, not with the count.
constexpr std::size_t kMaxArrayReserve = 1024;

thread_local const char* tls_refusal = nullptr;
constexpr const char* kReplyTooLarge = "a reply too large";

// What the reply being read holds in memory, and its bound; set by the
// connection around each call into the reader.
struct TreeBudget {
  std::size_t used = 0;
  std::size_t limit = 0;
};
thread_local TreeBudget* tls_budget = nullptr;

void* refuse(const char* reason) {
  tls_refusal = reason;
  return nullptr;
}

bool charge(std::size_t bytes) {
  TreeBudget* budget = tls_budget;
  if (budget == nullptr) return true;
  if (bytes > budget->limit - budget->used) return false;
  budget->used += bytes;
  return true;
}

// The node of a new value, `extra` bytes of its own charged with it; nullptr
// with the reason left in tls_refusal.
RedisReply* place(const redisReadTask* task, std::size_t extra) {
  if (task->parent == nullptr) {
    if (!charge(extra > SIZE_MAX - sizeof(RedisReply) ? SIZE_MAX : sizeof(RedisReply) + extra)) {
      return static_cast<RedisReply*>(refuse(kReplyTooLarge));
    }
    return new RedisReply;
  }
  auto* parent = static_cast<RedisReply*>(task->parent->obj);
  if (parent == nullptr || static_cast<std::size_t>(task->idx) != parent->elements.size()) {
    return static_cast<RedisReply*>(refuse("a reply out of order"));
  }
  // A full vector at least doubles when it grows.
  std::vector<RedisReply>& siblings = parent->elements;
  const std::size_t growth =
      siblings.size() < siblings.capacity() ? 0 : std::max<std::size_t>(siblings.capacity(), 1) * sizeof(RedisReply);
  if (!charge(growth) || !charge(extra)) return static_cast<RedisReply*>(refuse(kReplyTooLarge));
  siblings.emplace_back();
  return &siblings.back();
}

void* create_string(const redisReadTask* task, char* str, size_t len) {
  RedisReplyType type;
  switch (task->type) {
    case REDIS_REPLY_STRING: type = RedisReplyType::String; break;
    case REDIS_REPLY_STATUS: type = RedisReplyType::Status; break;
    case REDIS_REPLY_ERROR: type = RedisReplyType::Error; break;
    default: return refuse("a reply type outside RESP2");
  }
  try {
    RedisReply* reply = place(task, len);
    if (reply == nullptr) return nullptr;
    reply->type = type;
    reply->str.assign(str, len);
    return reply;
  } catch (const std::bad_alloc&) {
    return refuse("out of memory");
  }
}

template <typename Count>
void* create_array(const redisReadTask* task, Count count) {
  if (task->type != REDIS_REPLY_ARRAY) return refuse("a reply type outside RESP2");
  // The count's type differs between hiredis versions (int, size_t).
  if constexpr (std::is_signed_v<Count>) {
    if (count < 0) return refuse("a negative array length");
  }
  int depth = 0;
  for (const redisReadTask* up = task->parent; up != nullptr; up = up->parent) {
    if (++depth >= kMaxReplyDepth) return refuse("arrays nested too deeply");
  }
  try {
    const std::size_t reserve = std::min<std::size_t>(static_cast<std::size_t>(count), kMaxArrayReserve);
    RedisReply* reply = place(task, reserve * sizeof(RedisReply));
    if (reply == nullptr) return nullptr;
    reply->type = RedisReplyType::Array;
    reply->elements.reserve(reserve);
    return reply;
  } catch (const std::bad_alloc&) {
    return refuse("out of memory");
  }
}

void* create_integer(const redisReadTask* task, long long value) {
  try {
    RedisReply* reply = place(task, 0);
    if (reply == nullptr) return nullptr;
    reply->type = RedisReplyType::Integer;
    reply->integer = value;
    return reply;
  } catch (const std::bad_alloc&) {
    return refuse("out of memory");
  }
}

void* create_nil(const redisReadTask* task) {
  try {
    return place(task, 0);
  } catch (const std::bad_alloc&) {
    return refuse("out of memory");
  }
}

// Only roots are ever handed back to be freed.
void free_reply(void* reply) { delete static_cast<RedisReply*>(reply); }

// Newer hiredis readers also parse RESP3 values (doubles, booleans) with
// functions of their own; left unset, the reader would hand back a fake
// pointer. This client speaks RESP2 only, so they are refused.
template <typename Functions>
void refuse_resp3(Functions& functions) {
  if constexpr (requires { functions.createDouble; }) {
    functions.createDouble = [](const redisReadTask*, double, char*, size_t) -> void* {
      return refuse("a reply type outside RESP2");
    };
  }
  if constexpr (requires { functions.createBool; }) {
    functions.createBool = [](const redisReadTask*, int) -> void* { return refuse("a reply type outside RESP2"); };
  }
}

redisReplyObjectFunctions* reply_functions() {
  static redisReplyObjectFunctions functions = [] {
    redisReplyObjectFunctions f{};
    f.createString = create_string;
    f.createArray = create_array;
    f.createInteger = create_integer;
    f.createNil = create_nil;
    f.freeObject = free_reply;
    refuse_resp3(f);
    return f;
  }();
  return &functions;
}

// --- Sending ------------------------------------------------------------------

// Arguments this long or longer are sent from the caller's memory instead of
// being copied into the command buffer (a large value is not copied at all).
constexpr std::size_t kCopiedArgMax = 16 * 1024;
// What the command buffers may keep between commands: one large command must
// not pin its size for the connection's life.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
constexpr std::size_t kKeptPieces = 64;
// Unparsed bytes a reply may hold beyond its longest string: the string's
// header and line ends, and the rest of one read.
constexpr std::size_t kReplySlack = 64 * 1024;

// --- Sockets ----------------------------------------------------------------

// A socket wait may end this much after its deadline: the socket's timeout
// is set again only when the time left has shrunk by more (most commands
// need no extra system call).
constexpr milliseconds kDeadlineSlack{10};

milliseconds time_left(RedisConnection::Deadline deadline) {
  if (deadline == RedisConnection::Deadline::max()) return milliseconds::max();
  return std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
}

// The texts of a command that went out whole but got no reply: the server
// may have run it.
std::string reply_timeout_text(milliseconds timeout) {
  return fmt::format("no reply from the server within {} ms; the command may have run", timeout.count());
}

std::string reply_lost_text(int error) {
  return fmt::format("could not read the reply from the server: {}; the command may have run", os_error_text(error));
}

constexpr const char* kClosedBeforeReply =
    "the server closed the connection before its reply; the command may have run";

// A zero timeval: no timeout at all.
timeval to_timeval(milliseconds timeout) {
  timeval tv{};
  if (timeout == milliseconds::max()) return tv;
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

bool set_socket_timeout(int fd, int option, milliseconds timeout) {
  const timeval tv = to_timeval(timeout);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Connects by the deadline, each address within the options' connect
// timeout; commands are small and answered one by one, so each goes out at
// once.
std::expected<int, std::string> connect_host(const RedisConnectionInfo& info, const RedisConnectOptions& options,
                                             RedisConnection::Deadline deadline) {
  const std::shared_ptr<const Env> env = options.env ? options.env : Env::standard();
  auto fd = net::connect_tcp(env, info.host, info.port, info.address(),
                             std::max(options.connect_timeout, milliseconds(1)), deadline);
  if (!fd) return fd;
  const int on = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  net::enable_keepalive(*fd);
  return fd;
}

}  // namespace

// The reader of one connection: hiredis's parser over our reply functions.
struct RedisConnection::Reader {
  Reader() : reader(::redisReaderCreateWithFunctions(reply_functions())) {
    if (reader == nullptr) throw std::bad_alloc();
  }
  ~Reader() { ::redisReaderFree(reader); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  redisReader* reader;
};

RedisConnection::RedisConnection(int fd, const RedisConnectOptions& options)
    : fd_(fd),
      reader_(std::make_unique<Reader>()),
      command_timeout_(options.command_timeout),
      receive_timeout_(options.command_timeout),
      send_timeout_(options.command_timeout),
      max_reply_string_bytes_(options.max_reply_string_bytes) {}

RedisConnection::RedisConnection(RedisConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      reader_(std::move(other.reader_)),
      command_timeout_(other.command_timeout_),
      receive_timeout_(other.receive_timeout_),
      send_timeout_(other.send_timeout_),
      max_reply_string_bytes_(other.max_reply_string_bytes_) {}

RedisConnection& RedisConnection::operator=(RedisConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    reader_ = std::move(other.reader_);
    command_timeout_ = other.command_timeout_;
    receive_timeout_ = other.receive_timeout_;
    send_timeout_ = other.send_timeout_;
    max_reply_string_bytes_ = other.max_reply_string_bytes_;
  }
  return *this;
}

RedisConnection::~RedisConnection() {
  if (fd_ >= 0) ::close(fd_);
}

RedisConnection::Deadline RedisConnection::deadline_after(milliseconds timeout) {
  const auto now = steady_clock::now();
  if (timeout.count() <= 0) return now;
  if (timeout >= std::chrono::duration_cast<milliseconds>(Deadline::max() - now)) return Deadline::max();
  return now + timeout;
}

TALQResult<RedisConnection> RedisConnection::open(const RedisConnectionInfo& info, const RedisConnectOptions& options) {
  bool network_failure = false;
  return attempt(info, options, Deadline::max(), network_failure);
}

TALQResult<RedisConnection> RedisConnection::open(const RedisConnectionInfo& info, const RedisConnectOptions& options,
                                                  Deadline deadline) {
  bool network_failure = false;
  return attempt(info, options, deadline, network_failure);
}

TALQResult<RedisConnection> RedisConnection::open_with_retries(const RedisConnectionInfo& info,
                                                               const RedisConnectOptions& options) {
  for (std::size_t pause = 0;; ++pause) {
    bool network_failure = false;
    auto connection = attempt(info, options, Deadline::max(), network_failure);
    // Refused credentials or a missing database stay so: only the network
    // gets another chance.
    if (connection || !network_failure || pause >= options.retry_pauses.size()) return connection;
    options.env->sleep_for(options.retry_pauses[pause]);
  }
}

TALQResult<RedisConnection> RedisConnection::attempt(const RedisConnectionInfo& info,
                                                     const RedisConnectOptions& options, Deadline deadline,
                                                     bool& network_failure) {
  auto socket = connect_host(info, options, deadline);
  if (!socket) {
    network_failure = true;
    return fail(TALQError::RedisError(std::move(socket.error())));
  }
  if (!set_socket_timeout(*socket, SO_RCVTIMEO, options.command_timeout) ||
      !set_socket_timeout(*socket, SO_SNDTIMEO, options.command_timeout)) {
    const int error = errno;
    ::close(*socket);
    return fail(TALQError::RedisError(fmt::format("could not set up the connection: {}", os_error_text(error))));
  }
  RedisConnection connection(*socket, options);
  auto run = [&](std::initializer_list<std::string_view> args) {
    const Deadline step = std::min(deadline, deadline_after(options.command_timeout));
    return connection.exchange(std::span<const std::string_view>(args.begin(), args.size()), step,
                               options.command_timeout);
  };

  if (info.password) {
    auto reply = info.username.empty() ? run({"AUTH", *info.password}) : run({"AUTH", info.username, *info.password});
    if (!reply) return fail(TALQError::RedisError(fmt::format("authentication failed: {}", reply.error().text())));
  }
  if (info.db != 0) {
    const std::string db = std::to_string(info.db);
    auto reply = run({"SELECT", db});
    if (!reply) {
      return fail(TALQError::RedisError(fmt::format("could not select database {}: {}", db, reply.error().text())));
    }
  }
  return connection;
}

TALQResult<RedisReply> RedisConnection::command(std::span<const std::string_view> args) {
  return exchange(args, deadline_after(command_timeout_), command_timeout_);
}

TALQResult<RedisReply> RedisConnection::command(std::span<const std::string_view> args, milliseconds timeout) {
  if (timeout.count() <= 0) timeout = milliseconds(1);
  return exchange(args, deadline_after(timeout), timeout);
}

TALQResult<RedisReply> RedisConnection::command(std::span<const std::string_view> args, Deadline deadline,
                                                milliseconds timeout) {
  return exchange(args, deadline, timeout);
}

bool RedisConnection::peer_closed() const {
  if (fd_ < 0) return true;
  pollfd check{fd_, POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&check, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // Readable with no command outstanding means end of stream, an error, or
  // bytes the server sent unasked: none of them leaves a usable stream.
  return ready != 0;
}

TALQError RedisConnection::break_with(std::string text) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return TALQError::RedisError(std::move(text));
}

bool RedisConnection::fit_socket_timeout(int option, milliseconds& current, Deadline deadline) {
  const milliseconds left = time_left(deadline);
  if (left.count() <= 0) {
    errno = ETIMEDOUT;
    return false;
  }
  // A wait that ends at most the slack after the deadline is kept.
  if (left <= current && current - left <= kDeadlineSlack) return true;
  if (!set_socket_timeout(fd_, option, left)) return false;
  current = left;
  return true;
}

void RedisConnection::encode(std::span<const std::string_view> args) {
  // RESP2: an array of bulk strings.
  out_.clear();
  splices_.clear();
  out_.push_back('*');
  out_.append(fmt::format_int(args.size()).str());
  out_.append("\r\n");
  for (std::string_view arg : args) {
    out_.push_back('$');
    out_.append(fmt::format_int(arg.size()).str());
    out_.append("\r\n");
    if (arg.size() >= kCopiedArgMax) {
      splices_.push_back({out_.size(), arg});
    } else {
      out_.append(arg);
    }
    out_.append("\r\n");
  }
}

std::size_t RedisConnection::max_unread_bytes() const {
  return max_reply_string_bytes_ > SIZE_MAX - kReplySlack ? SIZE_MAX : max_reply_string_bytes_ + kReplySlack;
}

TALQResult<> RedisConnection::send_encoded(Deadline deadline, milliseconds timeout) {
  // The pieces point into out_, which is complete now.
  pieces_.clear();
  std::size_t copied = 0;
  for (const Splice& splice : splices_) {
    pieces_.push_back({out_.data() + copied, splice.at - copied});
    pieces_.push_back({const_cast<char*>(splice.arg.data()), splice.arg.size()});
    copied = splice.at;
  }
  pieces_.push_back({out_.data() + copied, out_.size() - copied});

  TALQResult<> sent;
  std::size_t first = 0;
  while (first < pieces_.size()) {
    if (pieces_[first].iov_len == 0) {
      ++first;
      continue;
    }
    if (!fit_socket_timeout(SO_SNDTIMEO, send_timeout_, deadline)) {
      sent = fail(break_with(errno == ETIMEDOUT
                                 ? fmt::format("timed out sending to the server after {} ms", timeout.count())
                                 : fmt::format("could not send to the server: {}", os_error_text(errno))));
      break;
    }
    msghdr message{};
    message.msg_iov = pieces_.data() + first;
    message.msg_iovlen = std::min<std::size_t>(pieces_.size() - first, IOV_MAX);
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n > 0) {
      // Drop what went out; a piece sent in part keeps its rest.
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        iovec& piece = pieces_[first];
        const std::size_t taken = std::min(left, piece.iov_len);
        piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
        piece.iov_len -= taken;
        left -= taken;
        if (piece.iov_len == 0) ++first;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Part of the command at most went out: the server cannot run it.
      sent = fail(break_with(fmt::format("timed out sending to the server after {} ms", timeout.count())));
    } else {
      sent = fail(break_with(fmt::format("could not send to the server: {}", os_error_text(n < 0 ? errno : EPIPE))));
    }
    break;
  }

  // The caller's arguments are not kept past the command.
  splices_.clear();
  pieces_.clear();
  if (out_.capacity() > kKeptBufferBytes) std::string().swap(out_);
  if (splices_.capacity() > kKeptPieces) std::vector<Splice>().swap(splices_);
  if (pieces_.capacity() > kKeptPieces) std::vector<iovec>().swap(pieces_);
  return sent;
}

TALQResult<RedisReply> RedisConnection::exchange(std::span<const std::string_view> args, Deadline deadline,
                                                 milliseconds timeout) {
  if (fd_ < 0) return fail(TALQError::RedisError("the connection is closed"));
  if (args.empty()) return fail(TALQError::RedisError("empty command"));

  encode(args);
  if (auto sent = send_encoded(deadline, timeout); !sent) return fail(std::move(sent.error()));

  redisReader* reader = reader_->reader;
  TreeBudget budget{0, max_unread_bytes()};
  char buffer[16 * 1024];
  for (;;) {
    void* object = nullptr;
    tls_refusal = nullptr;
    tls_budget = &budget;
    const int status = ::redisReaderGetReply(reader, &object);
    tls_budget = nullptr;
    if (status != REDIS_OK) {
      if (tls_refusal == kReplyTooLarge) {
        return fail(break_with(fmt::format("protocol error: a reply larger than {} bytes", budget.limit)));
      }
      const std::string reason = tls_refusal != nullptr ? tls_refusal : reader->errstr;
      return fail(break_with(fmt::format("protocol error: {}", reason)));
    }
    if (object != nullptr) {
      std::unique_ptr<RedisReply> reply(static_cast<RedisReply*>(object));
      // More bytes than one reply: the stream is out of step with the
      // commands, so nothing after this reply can be trusted.
      if (reader->len > reader->pos) break_with("unexpected data from the server");
      if (reply->type == RedisReplyType::Error) return fail(TALQError::RedisError(std::move(reply->str)));
      return std::move(*reply);
    }
    if (!fit_socket_timeout(SO_RCVTIMEO, receive_timeout_, deadline)) {
      if (errno == ETIMEDOUT) return fail(break_with(reply_timeout_text(timeout)));
      return fail(break_with(reply_lost_text(errno)));
    }
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      // The reader holds an unfinished value until its last byte arrives; a
      // peer announcing a huge string (or a line without end) would make it
      // hold everything sent before the deadline.
      const std::size_t unread = reader->len - reader->pos;
      if (unread + static_cast<std::size_t>(n) > max_unread_bytes()) {
        return fail(
            break_with(fmt::format("protocol error: a reply string longer than {} bytes", max_reply_string_bytes_)));
      }
      if (::redisReaderFeed(reader, buffer, static_cast<size_t>(n)) != REDIS_OK) {
        return fail(break_with(fmt::format("protocol error: {}", reader->errstr)));
      }
      continue;
    }
    // From here on the command is out whole: a connection closed or reset
    // now leaves its outcome unknown, as a timeout does.
    if (n == 0) return fail(break_with(kClosedBeforeReply));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(break_with(reply_timeout_text(timeout)));
    return fail(break_with(reply_lost_text(errno)));
  }
}

}  // namespace talq
