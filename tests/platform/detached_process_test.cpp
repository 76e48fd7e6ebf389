// What a detached program is started with besides its arguments: the
// folder it starts in and the variables set for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/detached_process.h"
#include "temp_dir.h"

namespace limpera::platform {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SpawnDetachedOptions, StartsInTheFolderWithTheVariablesGiven) {
  testing::TempDir dir;
  const auto folder = dir.path() / "pasta ção & (x)";
  fs::create_directories(folder);
  ::setenv("LIMPERA_TEST_INHERITED", "herdado", 1);
  ::setenv("LIMPERA_TEST_VALUE", "daqui", 1);
  auto pid = SpawnDetached(
      "/bin/sh", {"-c", "{ pwd; echo \"$LIMPERA_TEST_VALUE\"; echo \"$LIMPERA_TEST_INHERITED\"; } > out.tmp && mv out.tmp out"},
      {.workingDir = folder, .environment = {{"LIMPERA_TEST_VALUE", "valor ção $HOME"}}});
  ASSERT_TRUE(pid) << pid.error();
  const auto out = folder / "out";
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The variable replaces this process's value, is passed as it is, and the
  // rest of the environment is inherited.
  EXPECT_EQ(contentOf(out), fs::canonical(folder).string() + "\nvalor ção $HOME\nherdado\n");
  EXPECT_STREQ(std::getenv("LIMPERA_TEST_VALUE"), "daqui");
  ::unsetenv("LIMPERA_TEST_INHERITED");
  ::unsetenv("LIMPERA_TEST_VALUE");

  EXPECT_FALSE(SpawnDetached("/bin/true", {}, {.workingDir = dir.path() / "no-such-folder"}));
}

}  // namespace
}  // namespace limpera::platform
