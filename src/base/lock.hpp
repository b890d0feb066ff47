// A read-write lock that remembers a writer's failure, and the two ways the
// system takes it: read_safe and write_safe.
//
// A writer that leaves its scope because an exception unwinds through it may
// have left the guarded value half-changed, so the lock is then marked
// poisoned for good; every later acquisition reports a TALQLockError that
// names the caller's description of the lock ("spans for export") instead of
// handing out the value. Readers never poison. Safe to share between threads;
// a thread must not take a lock it already holds.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace talq {

enum class TALQLockErrorKind { AcquisitionFailed, Poisoned };

struct TALQLockError {
  std::string description;
  TALQLockErrorKind kind;

  std::string display() const {
    return std::string(kind == TALQLockErrorKind::Poisoned ? "Lock poisoned during acquisition: "
                                                           : "Lock acquisition failed: ") +
           description;
  }
  // The system error: InvalidState("Lock error: {display}").
  TALQError to_error() const { return TALQError::InvalidState("Lock error: " + display()); }
  operator TALQError() const { return to_error(); }
};

template <typename T>
class PoisonableRwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    friend class PoisonableRwLock;
    explicit ReadGuard(const PoisonableRwLock* lock) : lock_(lock), hold_(lock->mutex_, std::adopt_lock) {}
    const PoisonableRwLock* lock_;
    std::shared_lock<std::shared_mutex> hold_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(other.lock_), hold_(std::move(other.hold_)), exceptions_at_entry_(other.exceptions_at_entry_) {
      other.lock_ = nullptr;
    }
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      // Leaving while an exception unwinds means the value may be torn.
      if (lock_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        lock_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class PoisonableRwLock;
    explicit WriteGuard(PoisonableRwLock* lock)
        : lock_(lock), hold_(lock->mutex_, std::adopt_lock), exceptions_at_entry_(std::uncaught_exceptions()) {}
    PoisonableRwLock* lock_;
    std::unique_lock<std::shared_mutex> hold_;
    int exceptions_at_entry_;
  };

  PoisonableRwLock() = default;
  explicit PoisonableRwLock(T value) : value_(std::move(value)) {}
  PoisonableRwLock(const PoisonableRwLock&) = delete;
  PoisonableRwLock& operator=(const PoisonableRwLock&) = delete;

  // Waits for the lock; the description is copied only on failure.
  std::expected<ReadGuard, TALQLockError> read_safe(std::string_view description) const {
    mutex_.lock_shared();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock_shared();
      return std::unexpected(TALQLockError{std::string(description), TALQLockErrorKind::Poisoned});
    }
    return ReadGuard(this);
  }

  std::expected<WriteGuard, TALQLockError> write_safe(std::string_view description) {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::unexpected(TALQLockError{std::string(description), TALQLockErrorKind::Poisoned});
    }
    return WriteGuard(this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace talq
