#pragma once
// A value behind a lock of its own, which remembers a holder that failed.

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace zorvik {

// Thrown to whoever takes a lock whose earlier holder left by an exception.
class LockPoisoned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value is reached only through `with`, `get` and `set`, each under the
// lock. When `f` throws out of `with`, the value may be half-changed: the
// lock is poisoned from then on and every later taker gets LockPoisoned
// carrying `poisoned_message`.
template <class T>
class Locked {
 public:
  explicit Locked(std::string poisoned_message, T initial = T{})
      : message_(std::move(poisoned_message)), value_(std::move(initial)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs `f(value)` under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard guard(mu_);
    if (poisoned_) throw LockPoisoned(message_);
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  // Reading cannot half-change the value, so it never poisons.
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard guard(mu_);
    if (poisoned_) throw LockPoisoned(message_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  T get() const {
    return with([](const T& v) { return v; });
  }
  void set(T v) {
    with([&](T& current) { current = std::move(v); });
  }

  bool poisoned() const {
    std::lock_guard guard(mu_);
    return poisoned_;
  }
  const std::string& poisoned_message() const { return message_; }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  const std::string message_;
  T value_;
};

}  // namespace zorvik
