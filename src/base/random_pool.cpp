/*
 * Serves kernel random bytes from a 4096-byte pool per thread, filled by getrandom.
 * thread_random_bytes draws from the pool in pieces of at most 256 bytes. A fork counter shared by
 * all threads is bumped in each child, and a pool that sees a new value refills before serving
 * anything.
 */
#include "base/random_pool.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace talq {
namespace {

// Every fork moves the generation on; a pool refills when it sees a new one.
std::atomic<std::uint64_t> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  std::array<std::uint8_t, 4096> bytes;
  // The pool starts out spent, so the first take fills it.
  std::size_t used = bytes.size();
  std::uint64_t generation = 0;

  // False when the kernel source is unavailable.
  bool take(std::uint8_t* out, std::size_t n) {
    const std::uint64_t current = fork_generation.load(std::memory_order_relaxed);
    // Leftover bytes fewer than n are discarded. With 256-byte pieces, a full pool serves 16 of
    // them between refills.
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
      // getrandom can return fewer bytes than asked or be interrupted, so the loop repeats until
      // the whole pool is filled.
      const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        // A failed refill leaves the pool spent, so the next take asks the kernel again.
        used = bytes.size();
        return false;
      }
      filled += static_cast<std::size_t>(got);
    }
    used = 0;
    return true;
  }
};

// The UUID library hands out 16 random bytes at a time.
void fallback_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    uuid_t chunk;
    uuid_generate_random(chunk);
    const std::size_t n = out.size() < sizeof chunk ? out.size() : sizeof chunk;
    std::memcpy(out.data(), chunk, n);
    out = out.subspan(n);
  }
}

}  // namespace

void thread_random_bytes(std::span<std::uint8_t> out) {
  static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  (void)registered;
  thread_local RandomPool pool;
  while (!out.empty()) {
    const std::size_t n = out.size() < 256 ? out.size() : 256;
    if (!pool.take(out.data(), n)) {
      // The fallback fills everything still missing, including the piece that take refused.
      fallback_bytes(out);
      return;
    }
    out = out.subspan(n);
  }
}

}  // namespace talq
