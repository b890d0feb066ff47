/*
 * Checks sort_modules, which orders module slots so that each comes after the modules it depends
 * on and takes ready modules by descending priority. It reports missing dependencies and cycles as
 * errors. Each case goes through both the sorter and reference_sort, a slow pass-by-pass
 * restatement of the same order, and the two must match. They are compared on a table, on 300
 * seeded random graphs with duplicate and missing names, and on a 20000-long chain.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "app/module_sorter.hpp"
#include "app/python_modules.hpp"

namespace talq {
namespace {

struct ModuleEntry {
  std::string name;
  std::int32_t priority = 0;
  std::vector<std::string> deps = {};
  bool async = false;
};

// The async flag picks the asynchronous or synchronous Python module type; the sorter sees both
// through ModuleSlot.
std::vector<ModuleSlot> make_slots(const std::vector<ModuleEntry>& entries) {
  std::vector<ModuleSlot> slots;
  for (const ModuleEntry& s : entries) {
    ModuleDescriptor record{s.name, true, s.priority, s.deps};
    if (s.async) {
      slots.emplace_back(std::unique_ptr<AsyncServiceModule>(new TALQPythonAsyncServiceModule(record)));
    } else {
      slots.emplace_back(std::unique_ptr<ServiceModule>(new TALQPythonServiceModule(record)));
    }
  }
  return slots;
}

std::vector<std::string> names(const std::vector<ModuleSlot>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots) out.emplace_back(s.name());
  return out;
}

// Turns a result or an error into one string, so both can be compared with the table's expected
// texts.
std::string sort_text(const std::vector<ModuleEntry>& entries) {
  auto result = sort_modules(make_slots(entries));
  if (!result) return "error: " + result.error().display();
  std::string out;
  for (const auto& n : names(*result)) out += (out.empty() ? "" : ",") + n;
  return out;
}

// The pass-by-pass definition, recomputed from scratch every pass: the
// reference the fast sorter must agree with.
std::string reference_sort(const std::vector<ModuleEntry>& entries) {
  // Indices into entries still to place; swap-and-pop removal reorders this list, and that order
  // decides ties in later passes.
  std::vector<std::size_t> pool(entries.size());
  for (std::size_t i = 0; i < pool.size(); ++i) pool[i] = i;
  std::vector<std::string> sorted;
  while (!pool.empty()) {
    std::vector<std::pair<std::int32_t, std::size_t>> ready;
    for (std::size_t p = 0; p < pool.size(); ++p) {
      std::uint64_t count = 0;
      // A dependency still in the pool delays this module, and one neither in the pool nor placed
      // is missing; a repeated dependency counts twice but leaves the pool along with its module.
      for (const auto& d : entries[pool[p]].deps) {
        bool in_pool = std::any_of(pool.begin(), pool.end(), [&](std::size_t i) { return entries[i].name == d; });
        bool placed = std::find(sorted.begin(), sorted.end(), d) != sorted.end();
        // The first pool module with a missing dependency is reported, so for {a needs m1}, {b
        // needs m2} it is a.
        if (in_pool)
          ++count;
        else if (!placed)
          return "error: Module " + entries[pool[p]].name + " depends on missing module: " + d;
      }
      if (count == 0) ready.emplace_back(entries[pool[p]].priority, p);
    }
    // Nothing ready while modules remain means each remaining one waits on another; the message
    // lists the pool in its current order, e.g. "b -> a" after c left position 0.
    if (ready.empty()) {
      std::string text = "error: Circular dependency detected: ";
      for (std::size_t p = 0; p < pool.size(); ++p) text += (p ? " -> " : "") + entries[pool[p]].name;
      return text;
    }
    // Higher priority first, then lower pool position; positions differ, so the order is total.
    std::stable_sort(ready.begin(), ready.end(),
                     [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    for (auto& r : ready) sorted.push_back(entries[pool[r.second]].name);
    std::vector<std::size_t> positions;
    for (auto& r : ready) positions.push_back(r.second);
    // Highest positions first, so no swap-and-pop moves an index that is still to be removed.
    std::sort(positions.rbegin(), positions.rend());
    for (std::size_t p : positions) {
      // For {a}, {b needs a}, {c needs a}, {d}: pass 1 places a and d. Removing position 3, then
      // 0, leaves the pool as [c, b], so pass 2 places c before b, giving "a,d,c,b".
      pool[p] = pool.back();
      pool.pop_back();
    }
  }
  std::string out;
  for (const auto& n : sorted) out += (out.empty() ? "" : ",") + n;
  return out;
}

TEST(ModuleSorter, Table) {
  struct Case {
    std::vector<ModuleEntry> entries;
    std::string expected;
  };
  // For {x needs z}, {z}, {x}, {y needs x}, the second x is ready in pass 1 beside z, while y
  // still waits on the first x left in the pool; hence "z,x,x,y".
  const Case cases[] = {
      {{}, ""},
      {{{"a", 0}, {"b", 10}, {"c", 5}}, "b,c,a"},
      {{{"a", 0}, {"b", 0}, {"c", 0}}, "a,b,c"},
      {{{"neg", -5}, {"zero", 0}}, "zero,neg"},
      {{{"x", 100, {"y"}}, {"y", 0}}, "y,x"},
      {{{"a", 0, {"zz"}}}, "error: Module a depends on missing module: zz"},
      {{{"a", 0, {"m1"}}, {"b", 0, {"m2"}}}, "error: Module a depends on missing module: m1"},
      {{{"a", 0, {"a"}}, {"b"}}, "error: Circular dependency detected: a"},
      {{{"c"}, {"a", 0, {"b"}}, {"b", 0, {"a"}}}, "error: Circular dependency detected: b -> a"},
      {{{"a"}, {"b", 0, {"a"}}, {"c", 0, {"a"}}, {"d"}}, "a,d,c,b"},
      {{{"x", 0, {"z"}}, {"z"}, {"x"}, {"y", 0, {"x"}}}, "z,x,x,y"},
      {{{"s", 0, {"as"}}, {"as", 0, {}, true}}, "as,s"},
      {{{"dup", 0, {"b", "b"}}, {"b"}}, "b,dup"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sort_text(c.entries), c.expected);
    EXPECT_EQ(reference_sort(c.entries), c.expected);
  }
}

TEST(ModuleSorter, DuplicateNamesPlaceSecondFirst) {
  auto result = sort_modules(make_slots({{"x", 0, {"z"}}, {"z"}, {"x"}, {"y", 0, {"x"}}}));
  ASSERT_TRUE(result);
  // The second x (no dependencies) is the one placed first.
  EXPECT_TRUE((*result)[1].dependencies().empty());
  EXPECT_EQ((*result)[2].dependencies().size(), 1u);
}

TEST(ModuleSorter, AgreesWithThePassByPassDefinitionOnRandomGraphs) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    // Names come from m0..mn and dependencies from m0..m(n+1), so duplicate names,
    // self-dependencies, cycles and missing modules can occur; the fixed seed makes each round
    // repeatable.
    const int n = 1 + static_cast<int>(rng() % 12);
    std::vector<ModuleEntry> entries;
    for (int i = 0; i < n; ++i) {
      ModuleEntry s{"m" + std::to_string(rng() % (n + 1)), static_cast<std::int32_t>(rng() % 5) - 2};
      const int deps = static_cast<int>(rng() % 3);
      for (int d = 0; d < deps; ++d) s.deps.push_back("m" + std::to_string(rng() % (n + 2)));
      s.async = rng() % 2;
      entries.push_back(s);
    }
    ASSERT_EQ(sort_text(entries), reference_sort(entries)) << "round " << round;
  }
}

// A chain this long would overflow the stack of a recursive sort (sanitizer
// builds have large frames). How the cost grows is measured by
// bench/bench_app.py, not by a timed test.
TEST(ModuleSorter, LongChainSortsInDependencyOrder) {
  std::vector<ModuleEntry> entries;
  const int n = 20000;
  // Listed from m19999 down, each depending on the module with the next lower number, so the
  // expected result is the list reversed.
  for (int i = n - 1; i >= 0; --i) {
    ModuleEntry s{"m" + std::to_string(i)};
    if (i > 0) s.deps.push_back("m" + std::to_string(i - 1));
    entries.push_back(s);
  }
  auto result = sort_modules(make_slots(entries));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ((*result)[i].name(), "m" + std::to_string(i));
}

}  // namespace
}  // namespace talq
