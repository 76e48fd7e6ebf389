#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace limpera::platform {

SignalWatch::SignalWatch() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
  // A shell starts background programs with SIGINT ignored, and an ignored
  // signal is discarded even while blocked: take the default action back
  // (harmless while blocked) so the signal still reaches Wait().
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, &previousInt_);
  sigaction(SIGTERM, &dfl, &previousTerm_);
  sigfd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wakefd_ = eventfd(0, EFD_CLOEXEC);
}

SignalWatch::~SignalWatch() {
  if (sigfd_ >= 0) ::close(sigfd_);
  if (wakefd_ >= 0) ::close(wakefd_);
  sigaction(SIGINT, &previousInt_, nullptr);
  sigaction(SIGTERM, &previousTerm_, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int SignalWatch::Wait() {
  if (!ok()) return -1;
  pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wakefd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sigfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        return static_cast<int>(info.ssi_signo);
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t v = 0;
      (void)!::read(wakefd_, &v, sizeof v);
      return 0;
    }
  }
}

void SignalWatch::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
}

}  // namespace limpera::platform
