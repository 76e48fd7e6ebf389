/*
 * Runs queued jobs on threads that are added when idle workers are too few and that leave after a
 * quiet spell. One mutex guards the queue, the idle count and the thread handles. A leaving worker
 * parks its handle in `finished`, and the next enqueue or shutdown joins it, since a thread cannot
 * join itself.
 */
#include "http/task_queue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace limpera::http {

namespace {
constexpr std::size_t kIdleReserve = 2;
constexpr auto kIdleExit = std::chrono::seconds(30);
}  // namespace

struct GrowingTaskQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> finished;  // exited on their own; joined later
  std::size_t idle = 0;
  bool stopping = false;

  void joinFinished(std::unique_lock<std::mutex>& lock) {
    auto done = std::move(finished);
    finished.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      const bool woke = cv.wait_for(lock, kIdleExit, [&] { return stopping || !jobs.empty(); });
      --idle;
      // `idle` no longer counts this worker: of three idle, the first to time out sees 2 and
      // leaves, the next sees 1 and stays.
      if (!woke && idle >= kIdleReserve) {
        // Leave: hand our own thread object over to be joined by someone else.
        auto self = workers.find(std::this_thread::get_id());
        if (self != workers.end()) {
          finished.push_back(std::move(self->second));
          workers.erase(self);
        }
        return;
      }
      // Stopping does not drop queued jobs: a worker exits only once the queue is empty.
      if (jobs.empty()) {
        if (stopping) return;
        continue;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      // Frees the job's captures before the lock is retaken and the next wait begins.
      job = nullptr;
      lock.lock();
    }
  }
};

GrowingTaskQueue::GrowingTaskQueue() : state_(new State) {}

GrowingTaskQueue::~GrowingTaskQueue() {
  shutdown();
  delete state_;
}

void GrowingTaskQueue::enqueue(std::function<void()> fn) {
  std::unique_lock lock(state_->mu);
  if (!state_->finished.empty()) state_->joinFinished(lock);
  state_->jobs.push_back(std::move(fn));
  // A notified worker counts as idle until it wakes, so the count is compared with the queued
  // jobs: 1 idle and 2 jobs start a thread. The held lock keeps that thread waiting until its
  // handle is in `workers`.
  if (state_->idle < state_->jobs.size()) {
    std::thread t([s = state_] { s->work(); });
    auto id = t.get_id();
    state_->workers.emplace(id, std::move(t));
  }
  lock.unlock();
  state_->cv.notify_one();
}

void GrowingTaskQueue::shutdown() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  lock.unlock();
  state_->cv.notify_all();
  // Workers may still move themselves to `finished` while we wait, so
  // collect until both lists stay empty.
  for (;;) {
    lock.lock();
    std::vector<std::thread> all = std::move(state_->finished);
    state_->finished.clear();
    for (auto& [_, t] : state_->workers) all.push_back(std::move(t));
    state_->workers.clear();
    lock.unlock();
    if (all.empty()) return;
    for (auto& t : all)
      if (t.joinable()) t.join();
  }
}

}  // namespace limpera::http
