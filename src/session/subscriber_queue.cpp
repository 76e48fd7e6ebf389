/*
 * Hands envelopes from writers to waiting readers; one mutex guards both the deque and the
 * interrupt flag.
 */
#include "session/subscriber_queue.h"

namespace limpera::session {

bool SubscriberQueue::TryPut(Envelope envelope) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= kCapacity) return false;
    items_.push_back(std::move(envelope));
  }
  // Signalled after unlocking, so the woken reader does not find the mutex still held.
  cv_.notify_one();
  return true;
}

SubscriberQueue::Popped SubscriberQueue::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return interrupted_ || !items_.empty(); }))
    return {Wait::TimedOut, nullptr};
  // Tested before the items: an interrupt wins even with envelopes queued.
  if (interrupted_) return {Wait::Interrupted, nullptr};
  Envelope e = std::move(items_.front());
  items_.pop_front();
  return {Wait::Got, std::move(e)};
}

void SubscriberQueue::Interrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

std::size_t SubscriberQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace limpera::session
