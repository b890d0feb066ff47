// RwCell: one value behind a read-write lock, for state that several holders
// share (usually through a reference-counted handle). read() and write() hand
// the value to a callback while the lock is held; get() copies it out.
//
// Any thread may call read(), write() and get(); the callback must not take
// the same cell again, and nothing may hold the lock across a suspension
// point.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace talq {

template <typename T>
class RwCell {
 public:
  RwCell() = default;
  explicit RwCell(T value) : value_(std::move(value)) {}
  RwCell(const RwCell&) = delete;
  RwCell& operator=(const RwCell&) = delete;

  template <typename F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  template <typename F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace talq
