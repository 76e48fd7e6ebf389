/*
 * Implements a one-way flag under a mutex, with a condition variable that lets waiters sleep until
 * the first Close or their timeout.
 */
#include "sync/once_signal.h"

namespace limpera::sync {

bool OnceSignal::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
  }
  // Notified after the lock is released, so woken waiters need not block on it.
  cv_.notify_all();
  return true;
}

bool OnceSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool OnceSignal::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return closed_; });
}

}  // namespace limpera::sync
