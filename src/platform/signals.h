#pragma once
// Waiting for the interrupt (Ctrl+C) and termination signals.
#include <csignal>

namespace limpera::platform {

// While alive, SIGINT and SIGTERM are blocked in the creating thread and in
// every thread it starts afterwards, and are received through Wait() instead
// of killing the process. Create it before any other thread exists (a thread
// started earlier keeps the default action for those signals). Destruction
// restores the previous signal mask and dispositions. A signal that was
// ignored when the watch began (a shell's background job) is received too.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // False when the kernel objects behind the watch could not be made.
  bool ok() const { return sigfd_ >= 0 && wakefd_ >= 0; }

  // Blocks until SIGINT or SIGTERM arrives (returns its number) or Wake() is
  // called (returns 0). On a broken watch returns -1 at once.
  int Wait();

  // Ends a Wait() in progress or the next one. Safe from any thread.
  void Wake();

 private:
  sigset_t previous_{};
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
  int sigfd_ = -1;
  int wakefd_ = -1;
};

}  // namespace limpera::platform
