/*
 * Raises real signals and checks that SignalWatch delivers them through Wait, which returns the
 * signal number, or 0 after Wake. The watch must exist before a signal is raised, and destroying
 * it must restore the earlier mask and dispositions.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace limpera::platform {
namespace {

TEST(SignalWatch, ReceivesInterruptAndTermination) {
  for (int sig : {SIGINT, SIGTERM}) {
    SignalWatch watch;
    ASSERT_TRUE(watch.ok());
    ASSERT_EQ(raise(sig), 0);  // blocked, so it waits for us instead of killing the test
    EXPECT_EQ(watch.Wait(), sig);
  }
}

TEST(SignalWatch, ReceivesASignalThatWasIgnored) {
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old);
  {
    // The inner scope destroys the watch before the disposition is read back.
    SignalWatch watch;
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(watch.Wait(), SIGINT);
  }
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);  // the ignored disposition is back
  // Puts back what the test itself changed, for the tests that follow.
  sigaction(SIGINT, &old, nullptr);
}

TEST(SignalWatch, WakeFromAnotherThreadEndsTheWait) {
  SignalWatch watch;
  ASSERT_TRUE(watch.ok());
  std::thread waker([&] { watch.Wake(); });
  EXPECT_EQ(watch.Wait(), 0);
  waker.join();
}

TEST(SignalWatch, RestoresTheMaskWhenDestroyed) {
  sigset_t before;
  // With a null new set the call only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  { SignalWatch watch; }
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&before, SIGTERM), sigismember(&after, SIGTERM));
  EXPECT_EQ(sigismember(&before, SIGINT), sigismember(&after, SIGINT));
}

}  // namespace
}  // namespace limpera::platform
