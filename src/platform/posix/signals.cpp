/*
 * Turns SIGINT and SIGTERM into return values of a blocking Wait, which Wake can also end from
 * elsewhere. The constructor blocks both signals and opens two descriptors, one for signals and
 * one for wake-ups; Wait polls the pair. The destructor puts the earlier actions and mask back.
 */
#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "platform/posix/unique_fd.h"

namespace limpera::platform {

struct SignalWatch::State {
  sigset_t previous{};
  struct sigaction previousInt {};
  struct sigaction previousTerm {};
  posix::UniqueFd sigfd;
  posix::UniqueFd wakefd;
};

SignalWatch::SignalWatch() : state_(std::make_unique<State>()) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask belongs to the calling thread and is inherited by threads it starts later. A thread
  // already running with these signals unblocked could still take them by their default action.
  pthread_sigmask(SIG_BLOCK, &set, &state_->previous);
  // A shell starts background programs with SIGINT ignored, and an ignored
  // signal is discarded even while blocked: take the default action back
  // (harmless while blocked) so the signal still reaches Wait().
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, &state_->previousInt);
  sigaction(SIGTERM, &dfl, &state_->previousTerm);
  state_->sigfd = posix::UniqueFd(signalfd(-1, &set, SFD_CLOEXEC));
  state_->wakefd = posix::UniqueFd(eventfd(0, EFD_CLOEXEC));
}

SignalWatch::~SignalWatch() {
  state_->sigfd.Reset();
  state_->wakefd.Reset();
  // The old actions return while the signals are still blocked; the mask comes last, so a pending
  // signal meets the restored action.
  sigaction(SIGINT, &state_->previousInt, nullptr);
  sigaction(SIGTERM, &state_->previousTerm, nullptr);
  pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

bool SignalWatch::ok() const { return state_->sigfd.Ok() && state_->wakefd.Ok(); }

int SignalWatch::Wait() {
  if (!ok()) return -1;
  pollfd fds[2] = {{state_->sigfd.Get(), POLLIN, 0}, {state_->wakefd.Get(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A signal wins when both are ready; the wake-up stays in its counter for the next Wait.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(state_->sigfd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        return static_cast<int>(info.ssi_signo);
    }
    if (fds[1].revents & POLLIN) {
      // Reading resets the counter to 0, so several earlier Wake calls end just one Wait.
      std::uint64_t v = 0;
      (void)!::read(state_->wakefd.Get(), &v, sizeof v);
      return 0;
    }
  }
}

void SignalWatch::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(state_->wakefd.Get(), &one, sizeof one);
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace limpera::platform
