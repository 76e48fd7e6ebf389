/*
 * Runs SetupLogging on throwaway folders, then reads back the text of logs/limpera.log and the
 * permission bits of what was created. Each test saves spdlog's default logger, logs through the
 * global spdlog functions and restores the saved logger before it looks at the file. That logger
 * and the umask belong to the whole process, so a test that changes them has to put them back or
 * later tests would run with them.
 */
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

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  // Failure is reported as a value that the 0777 mask can never yield, so the comparisons below
  // fail for a missing file too.
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

TEST(Logging, FileLinesWithLocalTimePrefix) {
  const fs::path base = testsupport::MakeTempDir();
  // Neither level exists yet, so SetupLogging has to make the parents as well.
  const fs::path data = base / "deep" / "limpera";
  auto saved = spdlog::default_logger();
  SetupLogging(data);
  spdlog::info("Linha {} com acento: ação", 1);
  spdlog::info("segunda");
  spdlog::set_default_logger(saved);

  std::ifstream in(data / "logs" / "limpera.log");
  std::stringstream ss;
  ss << in.rdbuf();
  // regex_match has to cover the whole file: two lines, each with only date and time before the
  // message, and nothing after them.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Linha 1 com acento: ação\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} segunda\n)");
  EXPECT_TRUE(std::regex_match(ss.str(), line)) << ss.str();
  fs::remove_all(base);
}

// The log names servers, users and databases: nobody but the user reads it,
// whatever the umask, and an older readable folder or file is narrowed.
TEST(Logging, FolderAndFilePrivateWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    bool olderReadable;  // folder and log made 0755/0644 before, as older versions did
  } cases[] = {
      {"umask 022", 022, false},
      {"umask 0", 0, false},
      {"umask 077", 077, false},
      {"older readable files, umask 0", 0, true},
  };
  for (const auto& c : cases) {
    // Set before anything is created, so it applies to the fixture's folders as well as to those
    // of SetupLogging. With 077 private modes could come from the mask alone; with 0 they have to
    // be asked for.
    const mode_t oldMask = umask(c.umask);
    const fs::path base = testsupport::MakeTempDir();
    const fs::path data = base / "deep" / "limpera";
    if (c.olderReadable) {
      fs::create_directories(data / "logs");
      std::ofstream(data / "logs" / "limpera.log") << "antiga\n";
      ::chmod(data.c_str(), 0755);
      ::chmod((data / "logs").c_str(), 0755);
      ::chmod((data / "logs" / "limpera.log").c_str(), 0644);
    }
    auto saved = spdlog::default_logger();
    SetupLogging(data);
    spdlog::info("linha");
    spdlog::set_default_logger(saved);
    umask(oldMask);

    EXPECT_EQ(modeOf(data / "logs" / "limpera.log"), 0600u) << c.name;
    EXPECT_EQ(modeOf(data / "logs"), 0700u) << c.name;
    EXPECT_EQ(modeOf(data), 0700u) << c.name;
    // In the older case the test made "deep" itself, under umask 0, so its mode says nothing about
    // SetupLogging.
    if (!c.olderReadable) {
      EXPECT_EQ(modeOf(base / "deep"), 0700u) << c.name << ": a parent it made";
    }
    fs::remove_all(base);
  }
}

TEST(Logging, AppendsAndSurvivesAnUnwritableFolder) {
  const fs::path base = testsupport::MakeTempDir();
  auto saved = spdlog::default_logger();
  SetupLogging(base);
  spdlog::info("um");
  // A second set-up on the same folder must append: if it truncated the file, "um" would be lost.
  SetupLogging(base);
  spdlog::info("dois");
  // A log folder that cannot be made: logging goes on without the file.
  SetupLogging("/proc/limpera-impossible");
  // Its absence from the file below shows that the failed set-up also dropped the previous file
  // logger.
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
