#pragma once
// Waiting for the request to stop from outside (Ctrl+C, the system asking
// the program to end), and keeping a closed connection from ending it.
#include <memory>

namespace limpera::platform {

// While alive, the interrupt and termination requests (SIGINT and SIGTERM
// where the system has signals) are received through Wait() instead of
// ending the process. Create it before any other thread exists (a thread
// started earlier keeps the default action for those signals). Destruction
// restores what was there before. A signal that was ignored when the watch
// began (a shell's background job) is received too.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // False when the system objects behind the watch could not be made.
  bool ok() const;

  // Blocks until an interrupt or termination request arrives (returns its
  // signal number, SIGINT or SIGTERM) or Wake() is called (returns 0). On a
  // broken watch returns -1 at once.
  int Wait();

  // Ends a Wait() in progress or the next one. Safe from any thread.
  void Wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A peer that closes its connection while this process writes to it must
// make the write fail, never end the process (SIGPIPE is ignored).
void IgnoreBrokenPipe();

}  // namespace limpera::platform
