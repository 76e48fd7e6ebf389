#include "platform/signals.h"

#include <atomic>
#include <csignal>
#include <mutex>

#include "platform/win/wide_text.h"

// Windows has no signals to block: the console's control events (Ctrl+C,
// Ctrl+Break, its window closing, the session ending) arrive on a thread of
// their own, through the handler registered here, which hands them to
// Wait() through an event.
namespace limpera::platform {

namespace {

struct ConsoleWatch {
  win::UniqueHandle arrived;  // an interrupt or termination request is pending
  win::UniqueHandle wake;     // Wake() was called
  win::UniqueHandle gone;     // the watch ended: a waiting close event may let the system end the process
  std::atomic<int> pending{0};
};

}  // namespace

struct SignalWatch::State : ConsoleWatch {};

namespace {

std::mutex watchMutex;
ConsoleWatch* current = nullptr;  // the live watch, under watchMutex

// Ctrl+C is an interrupt; every other event asks the program to end.
int signalOf(DWORD event) { return event == CTRL_C_EVENT ? SIGINT : SIGTERM; }

}  // namespace

namespace detail {

BOOL WINAPI OnConsoleEvent(DWORD event) {
  HANDLE gone = nullptr;
  {
    std::lock_guard lock(watchMutex);
    if (!current) return FALSE;
    current->pending.store(signalOf(event));
    ::SetEvent(current->arrived.Get());
    gone = current->gone.Get();
  }
  // For the close, log-off and shut-down events the system ends the process
  // as soon as this handler returns: give the program its few seconds to
  // shut down in order (the system allows about five).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    ::WaitForSingleObject(gone, 4500);
  return TRUE;
}

}  // namespace detail

SignalWatch::SignalWatch() : state_(std::make_unique<State>()) {
  state_->arrived = win::UniqueHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  state_->wake = win::UniqueHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  state_->gone = win::UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ok()) return;
  {
    std::lock_guard lock(watchMutex);
    current = state_.get();
  }
  // A program started with Ctrl+C ignored (a background job) takes it back.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(detail::OnConsoleEvent, TRUE);
}

SignalWatch::~SignalWatch() {
  ::SetConsoleCtrlHandler(detail::OnConsoleEvent, FALSE);
  std::lock_guard lock(watchMutex);
  if (current == state_.get()) current = nullptr;
  if (state_->gone.Ok()) ::SetEvent(state_->gone.Get());
  // A handler still waiting on `gone` returns at once: it is set, or (once
  // the state is freed) its handle is no longer valid.
}

bool SignalWatch::ok() const { return state_->arrived.Ok() && state_->wake.Ok() && state_->gone.Ok(); }

int SignalWatch::Wait() {
  if (!ok()) return -1;
  HANDLE both[2] = {state_->arrived.Get(), state_->wake.Get()};
  const DWORD r = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0) return state_->pending.exchange(0);
  if (r == WAIT_OBJECT_0 + 1) return 0;
  return -1;
}

void SignalWatch::Wake() {
  if (state_->wake.Ok()) ::SetEvent(state_->wake.Get());
}

// A send to a peer that went away returns an error on Windows; there is no
// signal to ignore.
void IgnoreBrokenPipe() {}

}  // namespace limpera::platform
