#pragma once
// A signal that is closed once and never reopened: cancel, stop, done.
// Thread-safe; Close may be called from any thread, any number of times.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace limpera::sync {

class OnceSignal {
 public:
  // Closes the signal and wakes every waiter. True only for the call that
  // actually closed it.
  bool Close();
  // Never waits.
  bool Closed() const;
  // Waits until the signal is closed or the timeout passes; true when closed.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace limpera::sync
