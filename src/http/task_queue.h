#pragma once
// The HTTP server's task queue: one worker per request in flight.
#include <httplib.h>

namespace limpera::http {

// Never runs out of workers: a job that finds no idle worker gets a new
// thread, so open event streams (which hold their worker for as long as
// the client listens) cannot starve other requests. Workers that stay idle
// for a while exit, down to a small reserve. shutdown() waits for every job
// to finish. Exceptions from a job are swallowed (they must not end a
// worker thread). Create with `new` for httplib::Server::new_task_queue.
class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  GrowingTaskQueue();
  ~GrowingTaskQueue() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  struct State;
  State* state_;
};

}  // namespace limpera::http
