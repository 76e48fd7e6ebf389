#pragma once
// One event subscriber's mailbox.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace limpera::session {

// An event as broadcast: built once, never changed afterwards, shared by
// every subscriber and by the run document.
using Envelope = std::shared_ptr<const nlohmann::json>;

// First-in-first-out queue with room for kCapacity envelopes. Putting never
// waits: a full queue refuses the envelope. Thread-safe.
class SubscriberQueue {
 public:
  static constexpr std::size_t kCapacity = 2000;

  // False (and nothing stored) when the queue is full.
  bool TryPut(Envelope envelope);

  enum class Wait { Got, TimedOut, Interrupted };
  struct Popped {
    Wait result;
    Envelope envelope;  // set when result == Got
  };
  // Waits up to `timeout` for the oldest envelope. Interrupted once
  // Interrupt() was called (the server is shutting down).
  Popped Pop(std::chrono::milliseconds timeout);

  // Ends every current and future Pop with Interrupted. Envelopes still
  // queued are not delivered.
  void Interrupt();

  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Envelope> items_;
  bool interrupted_ = false;
};

}  // namespace limpera::session
