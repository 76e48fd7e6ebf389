#include "app/logging.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/limpera_process.h"

namespace limpera::app {
namespace {

namespace fs = std::filesystem;

TEST(Logging, FileLinesWithLocalTimePrefixAndPermissions) {
  const mode_t oldMask = umask(022);
  const fs::path base = testsupport::MakeTempDir();
  const fs::path data = base / "deep" / "limpera";
  auto saved = spdlog::default_logger();
  setupLogging(data);
  spdlog::info("Linha {} com acento: ação", 1);
  spdlog::info("segunda");
  spdlog::set_default_logger(saved);

  std::ifstream in(data / "logs" / "limpera.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Linha 1 com acento: ação\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} segunda\n)");
  EXPECT_TRUE(std::regex_match(ss.str(), line)) << ss.str();

  struct stat st{};
  ASSERT_EQ(::stat((data / "logs" / "limpera.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const fs::path& dir : {base / "deep", data, data / "logs"}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
  umask(oldMask);
  fs::remove_all(base);
}

TEST(Logging, AppendsAndSurvivesAnUnwritableFolder) {
  const fs::path base = testsupport::MakeTempDir();
  auto saved = spdlog::default_logger();
  setupLogging(base);
  spdlog::info("um");
  setupLogging(base);
  spdlog::info("dois");
  // A log folder that cannot be made: logging goes on without the file.
  setupLogging("/proc/limpera-impossible");
  spdlog::info("sem arquivo");
  spdlog::set_default_logger(saved);
  std::ifstream in(base / "logs" / "limpera.log");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find(" um\n"), std::string::npos);
  EXPECT_NE(ss.str().find(" dois\n"), std::string::npos);
  EXPECT_EQ(ss.str().find("sem arquivo"), std::string::npos);
  fs::remove_all(base);
}

}  // namespace
}  // namespace limpera::app
