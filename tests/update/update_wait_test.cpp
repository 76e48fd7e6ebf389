// The program's --update-wait form, which the Windows updater script calls:
// which arguments it takes, and that it returns at once for a process that
// is not the one it was told of.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/self_process.h"
#include "update/update_wait.h"

namespace limpera::update {
namespace {

TEST(UpdateWait, TakesExactlyAPidAndAStartTime) {
  const std::string self = std::to_string(platform::CurrentPid());
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
  } cases[] = {
      {{}, std::nullopt},
      {{"--no-browser"}, std::nullopt},
      {{"--port", "--update-wait"}, std::nullopt},
      {{"--update-wait"}, 2},
      {{"--update-wait", self}, 2},
      {{"--update-wait", self, "1", "extra"}, 2},
      {{"--update-wait", "0", "1"}, 2},
      {{"--update-wait", "-5", "1"}, 2},
      {{"--update-wait", "12x", "1"}, 2},
      {{"--update-wait", "99999999999", "1"}, 2},
      {{"--update-wait", self, "12ab"}, 2},
      {{"--update-wait", self, ""}, 2},
      // This very process, but with another start time: the pid went to
      // another program, so the one waited for has ended.
      {{"--update-wait", self, "1"}, 0},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(RunUpdateWait(c.args), c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace limpera::update
