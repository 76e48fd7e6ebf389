// Where the program keeps the user's files: the stores the program builds at
// start from the data folder (LOCALAPPDATA/limpera here), and their modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/data_dir.h"
#include "session/stores.h"
#include "support/data_folder.h"

namespace limpera::session {
namespace {

namespace fs = std::filesystem;
using testsupport::DataFolder;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

settings::SavedSettings sample() {
  return settings::SavedSettings{"pg.example", 5432, "maint", "Sup3r-S3cret!ção", "app", 2.5, 500, false, true, 4};
}

TEST(StoresOfTheDataFolder, SettingsLiveInTheDataFolderUnderLocalAppData) {
  DataFolder root(DataFolder::Environment::Redirected);
  const Stores stores = StoresIn(platform::DataDir());
  const bool ok = stores.settings.Save(sample());
  auto loaded = stores.settings.Load();
  const bool prefsOk = stores.settings.SavePrefs({"t", true, "9.9.9", ""});
  auto loadedPrefs = stores.settings.LoadPrefs();

  EXPECT_TRUE(ok);
  EXPECT_TRUE(prefsOk);
  EXPECT_TRUE(fs::is_regular_file(root.Path() / "limpera" / ".limpera-conf"));
  EXPECT_TRUE(fs::is_regular_file(root.Path() / "limpera" / ".limpera-prefs"));
  EXPECT_TRUE(fs::is_regular_file(root.Path() / "limpera" / ".limpera-key"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sample());
  EXPECT_EQ(loadedPrefs.updateVersion, "9.9.9");
}

TEST(StoresOfTheDataFolder, ReportsLiveInTheDataFolderUnderLocalAppData) {
  DataFolder root(DataFolder::Environment::Redirected);
  auto id = StoresIn(platform::DataDir()).reports.SaveReport({{"title", "t"}});
  ASSERT_TRUE(id);
  EXPECT_TRUE(fs::is_regular_file(root.Path() / "limpera" / "reports" / (*id + ".json")));
}

// Reports name the user's servers, databases and tables: private to the user
// whatever the umask, and a folder left readable by an older version is
// narrowed.
TEST(StoresOfTheDataFolder, ReportFolderAndFilesArePrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    DataFolder root;
    const fs::path data = root.Path() / "limpera";
    fs::create_directories(data / "reports");
    ::chmod(data.c_str(), 0755);
    ::chmod((data / "reports").c_str(), 0777);
    const mode_t oldMask = ::umask(mask);
    auto id = StoresIn(data).reports.SaveReport({{"title", "t"}});
    ::umask(oldMask);

    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(modeOf(data), 0700u) << "umask " << mask;
    EXPECT_EQ(modeOf(data / "reports"), 0700u) << "umask " << mask;
    EXPECT_EQ(modeOf(data / "reports" / (*id + ".json")), 0600u) << "umask " << mask;
  }
}

}  // namespace
}  // namespace limpera::session
