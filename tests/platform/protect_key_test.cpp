#include "platform/protect_key.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "temp_dir.h"

namespace limpera::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Any file under the key's name that is not exactly one key is damaged,
// however long: opening reports it, creating sets it aside and makes a key.
TEST(LoadProtectKey, AFileOfAnyOtherLengthIsSetAsideAndReplaced) {
  struct Case {
    const char* name;
    std::string content;
  };
  for (const Case& c : {Case{"empty", ""}, Case{"short", "short"}, Case{"one byte long", std::string(33, 'k')},
                        Case{"much longer", std::string(4096, 'x')}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto keyFile = dir.path() / ".limpera-key";
    std::ofstream(keyFile, std::ios::binary) << c.content;

    auto opened = LoadProtectKey(keyFile, false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, KeyFailure::Damaged) << opened.error().message;
    EXPECT_EQ(bytesOf(keyFile), c.content) << "opening never replaces the file";

    auto made = LoadProtectKey(keyFile, true);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(bytesOf(keyFile), std::string(reinterpret_cast<const char*>(made->data()), made->size()));
    auto kept = keyFile;
    kept += ".bad";
    EXPECT_EQ(bytesOf(kept), c.content);
    // Only the key and the copy set aside: no temporary is left.
    int names = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
      ++names;
    }
    EXPECT_EQ(names, 2);
  }
}

// What cannot be read just now may hold a good key: it is never replaced.
TEST(LoadProtectKey, AnUnreadableKeyIsLeftAlone) {
  TempDir dir;
  const auto keyFile = dir.path() / ".limpera-key";
  fs::create_directory(keyFile);
  auto r = LoadProtectKey(keyFile, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KeyFailure::Unreadable);
  EXPECT_TRUE(fs::is_directory(keyFile));
  EXPECT_FALSE(fs::exists(dir.path() / ".limpera-key.bad"));
}

TEST(ReadMachineId, TakesTheFirstFileWithAnIdentity) {
  TempDir dir;
  std::ofstream(dir.path() / "blank") << "  \n";
  std::ofstream(dir.path() / "id") << "\t abc123 \r\nsecond line\n";
  EXPECT_EQ(ReadMachineId({dir.path() / "absent", dir.path() / "blank", dir.path() / "id"}), "abc123");
  EXPECT_EQ(ReadMachineId({dir.path() / "absent", dir.path() / "blank"}), "");
}

}  // namespace
}  // namespace limpera::platform
