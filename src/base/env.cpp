/*
 * Implements the standard Env as thin calls to the platform: the C++ clocks and sleep, one
 * Mersenne Twister per thread for fast random numbers, getaddrinfo for names, the environ array,
 * and a PATH search for the GPU tool. random_u64 and random_u64s draw from the same per-thread
 * generator, and random_bytes hands off to thread_random_bytes. The free helpers below turn the
 * Env's wall clock into Unix counts, and is_executable_file serves the PATH search.
 */
#include "base/env.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/error.hpp"
#include "base/random_pool.hpp"

extern char** environ;

namespace talq {

std::shared_ptr<const Env> Env::standard() {
  // A function-local static is built once, thread-safely, on the first call, and every caller then
  // shares the same pointer.
  static const std::shared_ptr<const Env> env = std::make_shared<const Env>();
  return env;
}

std::chrono::system_clock::time_point Env::now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point Env::monotonic_now() const { return std::chrono::steady_clock::now(); }

void Env::sleep_for(std::chrono::nanoseconds duration) const { std::this_thread::sleep_for(duration); }

void Env::random_bytes(std::span<std::uint8_t> out) const { thread_random_bytes(out); }

namespace {

std::mt19937_64& thread_generator() {
  // Each thread seeds its own generator on its first use from four random_device draws through
  // seed_seq; since no generator is shared, drawing needs no lock.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator;
}

}  // namespace

std::uint64_t Env::random_u64() const { return thread_generator()(); }

void Env::random_u64s(std::span<std::uint64_t> out) const {
  std::mt19937_64& generator = thread_generator();
  for (std::uint64_t& value : out) value = generator();
}

std::thread Env::start_thread(std::function<void()> body) const { return std::thread(std::move(body)); }

std::expected<std::vector<ResolvedAddress>, std::string> Env::resolve_tcp(const std::string& host,
                                                                          std::uint16_t port) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // getaddrinfo takes the port as a decimal service string, so port 8080 is passed as "8080".
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    // EAI_SYSTEM puts the real reason in errno, rendered in the "(os error n)" form; every other
    // failure code has its own gai_strerror text.
    return std::unexpected(status == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(status)));
  }
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // An address longer than sockaddr_storage would overrun the memcpy below, so that entry is
    // dropped rather than truncated.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress& address = addresses.emplace_back();
    address.family = entry->ai_family;
    address.socktype = entry->ai_socktype;
    address.protocol = entry->ai_protocol;
    std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::optional<std::string> Env::get_env(std::string_view name) const {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::pair<std::string, std::string>> Env::environment() const {
  std::vector<std::pair<std::string, std::string>> out;
  // An entry without '=' is skipped; only the first '=' splits, so "A=b=c" gives ("A", "b=c").
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

std::filesystem::path Env::proc_root() const { return "/proc"; }

std::filesystem::path Env::sys_root() const { return "/sys"; }

std::optional<std::filesystem::path> Env::gpu_tool_path() const {
  const std::optional<std::string> path = get_env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(entry) / "nvidia-smi";
      // A directory of that name passes an access check; looking on finds
      // the tool further along the path.
      if (is_executable_file(candidate)) return candidate;
    }
    // The last entry has no colon and ends the search; "/usr/bin::/bin" is walked as "/usr/bin",
    // "" (skipped), then "/bin".
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::chrono::nanoseconds Env::health_check_timeout() const { return std::chrono::seconds(5); }

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links and S_ISREG rejects directories; AT_EACCESS makes the execute check use the
  // effective user and group ids.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::int64_t unix_nanos(const Env& env) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(env.now().time_since_epoch()).count();
}

namespace {

std::uint64_t unix_now_in(const Env& env, std::int64_t nanos_per_unit) {
  const std::int64_t nanos = unix_nanos(env);
  // A clock before the epoch clamps to 0; the division truncates, so 1'999'999'999 ns gives 1
  // second and 1999 milliseconds.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos / nanos_per_unit);
}

}  // namespace

std::uint64_t unix_now_seconds(const Env& env) { return unix_now_in(env, 1'000'000'000); }
std::uint64_t unix_now_millis(const Env& env) { return unix_now_in(env, 1'000'000); }
std::uint64_t unix_now_micros(const Env& env) { return unix_now_in(env, 1'000); }

}  // namespace talq
