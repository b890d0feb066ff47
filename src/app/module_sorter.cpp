#include "app/module_sorter.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace talq {

TALQResult<std::vector<ModuleSlot>> sort_modules(std::vector<ModuleSlot> modules) {
  const std::size_t n = modules.size();
  if (n == 0) return std::vector<ModuleSlot>{};

  // Names are compared as exact bytes. Several modules may share a name: a
  // dependency on it stays open while any of them is still in the pool.
  std::unordered_map<std::string_view, std::size_t> name_ids;
  name_ids.reserve(n);  // growing it step by step would rehash every name again and again
  std::vector<std::size_t> name_of(n);
  std::vector<std::uint64_t> in_pool_by_name;
  in_pool_by_name.reserve(n);
  std::vector<std::int32_t> priority(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, added] = name_ids.try_emplace(modules[i].name(), in_pool_by_name.size());
    if (added) in_pool_by_name.push_back(0);
    name_of[i] = it->second;
    ++in_pool_by_name[it->second];
    priority[i] = modules[i].priority();
  }

  // open[i]: dependency entries of module i naming a module still in the
  // pool (a name listed twice counts twice). waiting[name]: one entry per
  // dependency occurrence on that name.
  std::vector<std::uint64_t> open(n, 0);
  std::vector<std::vector<std::size_t>> waiting(in_pool_by_name.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::string_view dependency : modules[i].dependencies()) {
      auto it = name_ids.find(dependency);
      if (it == name_ids.end()) {
        return fail(TALQError::MissingDependency(std::string(modules[i].name()), std::string(dependency)));
      }
      ++open[i];
      waiting[it->second].push_back(i);
    }
  }

  std::vector<std::size_t> pool(n), position(n);
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i) {
    pool[i] = position[i] = i;
    if (open[i] == 0) ready.push_back(i);
  }

  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<std::size_t> next_ready;
  while (!pool.empty()) {
    if (ready.empty()) {
      std::vector<std::string> names;
      names.reserve(pool.size());
      for (std::size_t i : pool) names.emplace_back(modules[i].name());
      return fail(TALQError::CircularDependency(std::move(names)));
    }
    std::sort(ready.begin(), ready.end(), [&](std::size_t a, std::size_t b) {
      if (priority[a] != priority[b]) return priority[a] > priority[b];
      return position[a] < position[b];
    });
    order.insert(order.end(), ready.begin(), ready.end());

    // Take the placed modules out, highest position first, each replaced by
    // the pool's last slot.
    std::vector<std::size_t> by_position = ready;
    std::sort(by_position.begin(), by_position.end(),
              [&](std::size_t a, std::size_t b) { return position[a] > position[b]; });
    for (std::size_t i : by_position) {
      const std::size_t p = position[i];
      const std::size_t last = pool.back();
      pool[p] = last;
      position[last] = p;
      pool.pop_back();
    }

    // Modules whose last open dependency was just placed become ready for
    // the next pass.
    next_ready.clear();
    for (std::size_t i : ready) {
      if (--in_pool_by_name[name_of[i]] != 0) continue;
      for (std::size_t dependant : waiting[name_of[i]]) {
        if (--open[dependant] == 0) next_ready.push_back(dependant);
      }
    }
    std::swap(ready, next_ready);
  }

  std::vector<ModuleSlot> sorted;
  sorted.reserve(n);
  for (std::size_t i : order) sorted.push_back(std::move(modules[i]));
  return sorted;
}

}  // namespace talq
