#include "run/run_launch.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "run/maintenance_run.h"
#include "run/run_cancel.h"

namespace limpera::run {
namespace {

// Never destroyed: a run thread that ShutdownRuns gave up waiting for, and
// that ends during the process's exit, still finds it.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  std::vector<std::weak_ptr<session::AppState>> sessions;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void threadEnded() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    --r.active;
  }
  r.cv.notify_all();
}

}  // namespace

std::expected<void, std::string> LaunchRun(std::shared_ptr<session::AppState> state, MaintenanceOptions options,
                                           RunTimings timings) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    ++r.active;
    std::erase_if(r.sessions, [](const auto& w) { return w.expired(); });
    r.sessions.push_back(state);
  }
  try {
    std::thread([state = std::move(state), options = std::move(options), timings]() mutable {
      // The session reference is given up inside RunMaintenance, so once
      // threadEnded says so the thread touches nothing of the session.
      RunMaintenance(std::move(state), std::move(options), timings);
      threadEnded();
    }).detach();
  } catch (const std::system_error& e) {
    threadEnded();
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

bool ShutdownRuns(std::chrono::milliseconds timeout) {
  auto& r = registry();
  std::vector<std::shared_ptr<session::AppState>> live;
  {
    std::lock_guard lock(r.mu);
    for (const auto& w : r.sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (const auto& s : live)
    if (auto handle = s->Run()) CancelRun(*handle);
  live.clear();
  std::unique_lock lock(r.mu);
  return r.cv.wait_for(lock, timeout, [&] { return r.active == 0; });
}

int ActiveRunThreads() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.active;
}

}  // namespace limpera::run
