#include "app/module_sorter.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace talq {
namespace {

// The sort's state over the modules, addressed by their input index.
class ModuleSorter {
 public:
  explicit ModuleSorter(const std::vector<ModuleSlot>& modules) : modules_(modules), n_(modules.size()) {}

  // The input indexes in sorted order.
  TALQResult<std::vector<std::size_t>> sort() {
    index_names();
    if (auto linked = link_dependencies(); !linked) return fail(std::move(linked.error()));
    std::vector<std::size_t> ready = fill_pool();
    std::vector<std::size_t> order;
    order.reserve(n_);
    std::vector<std::size_t> next_ready;
    while (!pool_.empty()) {
      if (ready.empty()) return fail(circular_dependency());
      place(ready, order);
      take_out_of_pool(ready);
      release_dependants(ready, next_ready);
      std::swap(ready, next_ready);
    }
    return order;
  }

 private:
  // Names are compared as exact bytes. Several modules may share a name: a
  // dependency on it stays open while any of them is still in the pool.
  void index_names() {
    name_ids_.reserve(n_);  // growing it step by step would rehash every name again and again
    name_of_.resize(n_);
    in_pool_by_name_.reserve(n_);
    priority_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      auto [it, added] = name_ids_.try_emplace(modules_[i].name(), in_pool_by_name_.size());
      if (added) in_pool_by_name_.push_back(0);
      name_of_[i] = it->second;
      ++in_pool_by_name_[it->second];
      priority_[i] = modules_[i].priority();
    }
  }

  // Fails on the first dependency, in module and dependency order, that
  // names no module.
  TALQResult<> link_dependencies() {
    open_.assign(n_, 0);
    waiting_.resize(in_pool_by_name_.size());
    for (std::size_t i = 0; i < n_; ++i) {
      for (std::string_view dependency : modules_[i].dependencies()) {
        auto it = name_ids_.find(dependency);
        if (it == name_ids_.end()) {
          return fail(TALQError::MissingDependency(std::string(modules_[i].name()), std::string(dependency)));
        }
        ++open_[i];
        waiting_[it->second].push_back(i);
      }
    }
    return {};
  }

  // Puts every module in the pool at its input position; answers those
  // free from the start.
  std::vector<std::size_t> fill_pool() {
    pool_.resize(n_);
    position_.resize(n_);
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < n_; ++i) {
      pool_[i] = position_[i] = i;
      if (open_[i] == 0) ready.push_back(i);
    }
    return ready;
  }

  TALQError circular_dependency() const {
    std::vector<std::string> names;
    names.reserve(pool_.size());
    for (std::size_t i : pool_) names.emplace_back(modules_[i].name());
    return TALQError::CircularDependency(std::move(names));
  }

  // Higher priority first, then lower pool position.
  void place(std::vector<std::size_t>& ready, std::vector<std::size_t>& order) const {
    std::sort(ready.begin(), ready.end(), [&](std::size_t a, std::size_t b) {
      if (priority_[a] != priority_[b]) return priority_[a] > priority_[b];
      return position_[a] < position_[b];
    });
    order.insert(order.end(), ready.begin(), ready.end());
  }

  // Highest position first, each replaced by the pool's last slot: the
  // order later ties follow.
  void take_out_of_pool(const std::vector<std::size_t>& placed) {
    std::vector<std::size_t> by_position = placed;
    std::sort(by_position.begin(), by_position.end(),
              [&](std::size_t a, std::size_t b) { return position_[a] > position_[b]; });
    for (std::size_t i : by_position) {
      const std::size_t p = position_[i];
      const std::size_t last = pool_.back();
      pool_[p] = last;
      position_[last] = p;
      pool_.pop_back();
    }
  }

  // Modules whose last open dependency was just placed become ready for
  // the next pass.
  void release_dependants(const std::vector<std::size_t>& placed, std::vector<std::size_t>& next_ready) {
    next_ready.clear();
    for (std::size_t i : placed) {
      if (--in_pool_by_name_[name_of_[i]] != 0) continue;
      for (std::size_t dependant : waiting_[name_of_[i]]) {
        if (--open_[dependant] == 0) next_ready.push_back(dependant);
      }
    }
  }

  const std::vector<ModuleSlot>& modules_;
  const std::size_t n_;
  std::unordered_map<std::string_view, std::size_t> name_ids_;
  std::vector<std::size_t> name_of_;
  std::vector<std::uint64_t> in_pool_by_name_;
  std::vector<std::int32_t> priority_;
  // open_[i]: dependency entries of module i naming a module still in the
  // pool (a name listed twice counts twice). waiting_[name]: one entry per
  // dependency occurrence on that name.
  std::vector<std::uint64_t> open_;
  std::vector<std::vector<std::size_t>> waiting_;
  std::vector<std::size_t> pool_, position_;
};

}  // namespace

TALQResult<std::vector<ModuleSlot>> sort_modules(std::vector<ModuleSlot> modules) {
  if (modules.empty()) return std::vector<ModuleSlot>{};
  auto order = ModuleSorter(modules).sort();
  if (!order) return fail(std::move(order.error()));
  std::vector<ModuleSlot> sorted;
  sorted.reserve(modules.size());
  for (std::size_t i : *order) sorted.push_back(std::move(modules[i]));
  return sorted;
}

}  // namespace talq
