// Kernel random bytes for the calling thread, fetched a page at a time: one
// system call per 256 ids instead of several for each. A forked child never
// hands out its parent's remaining bytes. Safe from any thread (each has its
// own pool). Env::random_bytes is the way in for the rest of the system.
#pragma once

#include <cstdint>
#include <span>

namespace talq {

// Falls back to the system's UUID library's random source when the kernel's
// is unavailable.
void thread_random_bytes(std::span<std::uint8_t> out);

}  // namespace talq
