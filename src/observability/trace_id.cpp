#include "observability/trace_id.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace talq {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Kernel random bytes, fetched a page at a time per thread: one system call
// per 256 ids instead of the several that each call of the UUID library
// makes. A forked child must not hand out its parent's remaining bytes, so
// every fork moves the generation on and each pool refills when it sees a
// new one.
std::atomic<std::uint64_t> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  std::array<std::uint8_t, 4096> bytes;
  std::size_t used = bytes.size();
  std::uint64_t generation = 0;

  // False when the kernel source is unavailable.
  bool take(std::uint8_t* out, std::size_t n) {
    const std::uint64_t current = fork_generation.load(std::memory_order_relaxed);
    if (used + n > bytes.size() || generation != current) {
      if (!refill()) return false;
      generation = current;
    }
    std::memcpy(out, bytes.data() + used, n);
    used += n;
    return true;
  }

  bool refill() {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        used = bytes.size();
        return false;
      }
      filled += static_cast<std::size_t>(got);
    }
    used = 0;
    return true;
  }
};

}  // namespace

TALQUuid TALQUuid::generate_v4() {
  static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  (void)registered;
  thread_local RandomPool pool;
  TALQUuid id;
  if (!pool.take(id.bytes.data(), id.bytes.size())) {
    uuid_generate_random(id.bytes.data());
    return id;
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::optional<TALQUuid> TALQUuid::parse(std::string_view text) {
  if (text.size() != kTextSize) return std::nullopt;
  TALQUuid id;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < kTextSize;) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return id;
}

void TALQUuid::write_text(char* out) const {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kHex[bytes[i] >> 4];
    out[pos++] = kHex[bytes[i] & 0xF];
  }
}

std::string TALQUuid::text() const {
  std::string out(kTextSize, '\0');
  write_text(out.data());
  return out;
}

}  // namespace talq
