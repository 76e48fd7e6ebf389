/*
 * Opens addresses through a recording shell script and checks what reaches it and what the private
 * page contains. The suite writes the script and sets LIMPERA_TEST_OPENER before the first test.
 * Before each test the old recording is removed, so recorded() waits for the new one.
 */
#include "platform/open_url.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace limpera::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stand-in opener that records how many arguments it got and each of
// them on its own line. The opener command is read once per process, so the
// whole suite shares one recorder.
class OpenURLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/limpera-open-test.XXXXXX";
    // mkdtemp writes the chosen name into its argument, so tmpl must be a writable array.
    dir_ = mkdtemp(tmpl);
    const auto script = dir_ / "opener";
    // The script writes to out.tmp and then renames it, so recorded() cannot see a half-written
    // "out".
    std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"" +
                                 (dir_ / "out.tmp").string() + "\"\nmv \"" + (dir_ / "out.tmp").string() +
                                 "\" \"" + (dir_ / "out").string() + "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    setenv("LIMPERA_TEST_OPENER", script.c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override { fs::remove(dir_ / "out"); }

  // Waits (bounded) for the recorder's output.
  static std::string recorded() {
    for (int i = 0; i < 500 && !fs::exists(dir_ / "out"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After about 5 seconds (500 waits of 10 ms) without output this gives an empty string, which
    // fails the caller's comparison instead of hanging.
    return ReadFile(dir_ / "out");
  }

  static fs::path dir_;
};
fs::path OpenURLTest::dir_;

TEST_F(OpenURLTest, PassesTheAddressAsOneArgument) {
  // Blanks, quotes and shell syntax must reach the opener untouched.
  const std::string url = "https://example.com/a b?x=1&y='$(id)';`ls`";
  ASSERT_TRUE(OpenURL(url));
  EXPECT_EQ(recorded(), "1\n" + url + "\n");
}

TEST_F(OpenURLTest, PrivatePageKeepsTheSecretOffTheCommandLine) {
  const fs::path priv = dir_ / "priv";
  const std::string url = "http://127.0.0.1:4321/?t=SECRET-token_value";
  ASSERT_TRUE(OpenURLPrivately(url, priv));
  const std::string got = recorded();
  EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
  ASSERT_EQ(got.rfind("1\nfile://", 0), 0u) << got;
  // The prefix has 9 characters; the length leaves out those and the final newline that echo
  // added.
  const fs::path page = got.substr(std::string("1\nfile://").size(), got.size() - 1 - std::string("1\nfile://").size());

  struct stat st{};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string html = ReadFile(page);
  EXPECT_NE(html.find("url=" + url + "\""), std::string::npos) << html;
  EXPECT_NE(html.find("location.replace(\"" + url + "\")"), std::string::npos) << html;
}

TEST_F(OpenURLTest, PrivatePageEscapesTheAddress) {
  const fs::path priv = dir_ / "priv2";
  ASSERT_TRUE(OpenURLPrivately("http://127.0.0.1/?a=\"><script>x</script>", priv));
  // Waits for the opener to finish, so its late output cannot land in the next test's recording.
  recorded();
  const std::string html = ReadFile(priv / "abrir.html");
  EXPECT_EQ(html.find("<script>x"), std::string::npos) << html;
  EXPECT_EQ(html.find("\"><"), std::string::npos) << html;
}

TEST_F(OpenURLTest, PrivatePageRefusesAFolderItCannotMake) {
  // /proc takes no new folders, not even from root, so creation fails whoever runs the test.
  EXPECT_FALSE(OpenURLPrivately("http://127.0.0.1/", "/proc/limpera-no-such/x"));
}

}  // namespace
}  // namespace limpera::platform
