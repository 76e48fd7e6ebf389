// Waiting for one process to end, told apart from a later one with the
// same pid by its start time.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <string>

#include "platform/detached_process.h"
#include "platform/self_process.h"

namespace limpera::platform {
namespace {

using namespace std::chrono_literals;

// A program that ends by itself after about a second and a half.
std::expected<int, std::string> spawnShortSleeper() {
#ifdef _WIN32
  return SpawnDetached(SystemCommandInterpreter().program.string(), {"/c", "ping -n 3 127.0.0.1 >NUL"});
#else
  return SpawnDetached("/bin/sleep", {"1.5"});
#endif
}

TEST(WaitForProcessEnd, WaitsForThatProcessOnly) {
  auto pid = spawnShortSleeper();
  ASSERT_TRUE(pid) << pid.error();
  const std::string start = ProcessStartTime(*pid);
  ASSERT_FALSE(start.empty());

  // Another start time: not the process asked for, so it "has ended".
  auto t = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitForProcessEnd(*pid, start + "1", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);

  // The right one is still running at a short limit.
  t = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForProcessEnd(*pid, start, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t, 150ms);

  // And is seen to end within a long one, by start time or by pid alone.
  EXPECT_TRUE(WaitForProcessEnd(*pid, start, 20s));
  EXPECT_TRUE(WaitForProcessEnd(*pid, "", 5s));
}

TEST(WaitForProcessEnd, NoSuchProcessHasEnded) {
  const auto t = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitForProcessEnd(0x7ffffff0, "", 5s));
  EXPECT_TRUE(WaitForProcessEnd(0x7ffffff0, "123", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);
}

}  // namespace
}  // namespace limpera::platform
