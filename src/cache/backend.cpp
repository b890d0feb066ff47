/*
 * Implements TALQCache's batch helpers and pattern deletion using only the eight virtual
 * operations, so they work unchanged over any backend. Each helper walks its input in order, with
 * one backend call per key. It returns at the first failure and leaves the earlier calls' effects
 * in place.
 */
#include "cache/backend.hpp"

#include <ctime>

#include <re2/re2.h>

namespace talq {

TALQResult<std::vector<std::optional<std::string>>> TALQCache::get_multi(std::span<const std::string> keys) {
  std::vector<std::optional<std::string>> values;
  values.reserve(keys.size());
  for (const std::string& key : keys) {
    auto value = get(key);
    // On failure the values read so far are dropped and only the error is returned.
    if (!value) return fail(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

TALQResult<> TALQCache::set_multi(std::span<const std::pair<std::string, std::string>> items,
                                  std::optional<std::uint64_t> ttl_seconds) {
  for (const auto& [key, value] : items) {
    auto stored = set(key, value, ttl_seconds);
    if (!stored) return stored;
  }
  return {};
}

TALQResult<std::uint64_t> TALQCache::delete_multi(std::span<const std::string> keys) {
  std::uint64_t removed = 0;
  for (const std::string& key : keys) {
    auto deleted = delete_key(key);
    if (!deleted) return fail(std::move(deleted.error()));
    // A key that is already gone counts nothing, so a repeated key counts once: ["a", "a"] with
    // "a" stored gives 1.
    if (*deleted) ++removed;
  }
  return removed;
}

TALQResult<std::vector<bool>> TALQCache::exists_multi(std::span<const std::string> keys) {
  std::vector<bool> found;
  found.reserve(keys.size());
  // exists cannot fail, so this helper never returns an error.
  for (const std::string& key : keys) found.push_back(exists(key));
  return found;
}

TALQResult<std::uint64_t> TALQCache::delete_by_pattern(std::string_view pattern) {
  // The keys are listed before the pattern is compiled, so a backend error from keys() takes
  // precedence over an invalid pattern.
  auto listed = keys();
  if (!listed) return fail(std::move(listed.error()));

  // RE2 matches in linear time, so a caller's pattern cannot stall the cache.
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 regex(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!regex.ok()) return fail(TALQError::Other(fmt::format("Invalid pattern: {}", regex.error())));

  std::uint64_t removed = 0;
  for (const std::string& key : *listed) {
    // PartialMatch finds the pattern anywhere in the key: "user" matches "talq:cache:user:1".
    // Anchor the pattern with ^ and $ to match whole keys.
    if (!RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), regex)) continue;
    auto deleted = delete_key(key);
    if (!deleted) return fail(std::move(deleted.error()));
    if (*deleted) ++removed;
  }
  return removed;
}

}  // namespace talq
