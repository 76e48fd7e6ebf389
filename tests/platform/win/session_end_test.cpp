// The end of the Windows session reaches the program through its hidden
// window as a termination request, and the window holds the session's end
// until the program has shut down. (Windows itself sends these messages at
// log-off and shut-down; here the test sends them, as wine sends none.)
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "platform/signals.h"

namespace limpera::platform {
namespace {

using namespace std::chrono_literals;

HWND sessionWindow() {
  for (int i = 0; i < 100; ++i) {
    DWORD pid = 0;
    for (HWND h = ::FindWindowExW(nullptr, nullptr, L"limpera-session-end", nullptr); h;
         h = ::FindWindowExW(nullptr, h, L"limpera-session-end", nullptr)) {
      ::GetWindowThreadProcessId(h, &pid);
      if (pid == ::GetCurrentProcessId()) return h;
    }
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

TEST(SessionEnd, IsATerminationRequestThatWaitsForTheShutdown) {
  auto watch = std::make_unique<SignalWatch>();
  ASSERT_TRUE(watch->ok());
  const HWND hwnd = sessionWindow();
  ASSERT_NE(hwnd, nullptr) << "no hidden window for the session's end";
  EXPECT_FALSE(::IsWindowVisible(hwnd));

  std::atomic<bool> answered{false};
  LRESULT query = 0;
  std::thread session([&] {
    query = ::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    ::SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    answered = true;
  });
  EXPECT_EQ(watch->Wait(), SIGTERM);
  // The program is still shutting down: the session's end is held.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered.load());
  watch.reset();
  session.join();
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(query, TRUE) << "the session's end is never refused";
}

TEST(SessionEnd, ACancelledEndAsksNothing) {
  SignalWatch watch;
  ASSERT_TRUE(watch.ok());
  const HWND hwnd = sessionWindow();
  ASSERT_NE(hwnd, nullptr);
  // Another program refused the end: WM_ENDSESSION comes with FALSE.
  EXPECT_EQ(::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
  ::SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    watch.Wake();
  });
  EXPECT_EQ(watch.Wait(), 0) << "a cancelled session end asked the program to stop";
  waker.join();
}

}  // namespace
}  // namespace limpera::platform
