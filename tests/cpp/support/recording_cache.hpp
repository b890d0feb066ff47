// A TALQCache test double: an ordered map that records every call ("get k",
// "set k v", "delete k", "keys", ...), can be told to fail chosen calls, and
// reports whatever statistics record the test sets. Not thread-safe.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cache/backend.hpp"

namespace talq::testing {

class RecordingCache : public TALQCache {
 public:
  std::vector<std::string> calls;
  std::map<std::string, std::string> entries;
  // Calls that fail with Other(failure_text), by their recorded text.
  std::set<std::string> failing;
  std::string failure_text = "boom";
  TALQCacheStats reported_stats;
  std::uint64_t cleanup_count = 0;

  TALQResult<std::optional<std::string>> get(std::string_view key) override {
    if (auto failed = record("get " + std::string(key))) return fail(*failed);
    const auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  TALQResult<> set(std::string_view key, std::string_view value, std::optional<std::uint64_t>) override {
    if (auto failed = record("set " + std::string(key) + " " + std::string(value))) return fail(*failed);
    entries[std::string(key)] = std::string(value);
    return {};
  }
  TALQResult<bool> delete_key(std::string_view key) override {
    if (auto failed = record("delete " + std::string(key))) return fail(*failed);
    return entries.erase(std::string(key)) > 0;
  }
  TALQResult<> clear() override {
    if (auto failed = record("clear")) return fail(*failed);
    entries.clear();
    return {};
  }
  TALQCacheStats stats() override {
    (void)record("stats");
    return reported_stats;
  }
  TALQResult<std::uint64_t> cleanup_expired() override {
    if (auto failed = record("cleanup_expired")) return fail(*failed);
    return cleanup_count;
  }
  bool exists(std::string_view key) override {
    (void)record("exists " + std::string(key));
    return entries.contains(std::string(key));
  }
  TALQResult<std::vector<std::string>> keys() override {
    if (auto failed = record("keys")) return fail(*failed);
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.first);
    return out;
  }

 private:
  std::optional<TALQError> record(std::string call) {
    const bool fails = failing.contains(call);
    calls.push_back(std::move(call));
    if (fails) return TALQError::Other(failure_text);
    return std::nullopt;
  }
};

}  // namespace talq::testing
