// The settings key in the desktop's keyring: run under with_keyring.sh (a
// private session bus, a GNOME Keyring of its own, unlocked), which CTest
// does. The keyring's absence is had by hiding the bus from the process,
// its hang by stopping the daemon.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/posix/secret_service.h"
#include "platform/protect.h"
#include "support/data_folder.h"
#include "support/http_client.h"
#include "support/limpera_process.h"

namespace limpera::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string hexOf(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The key as the keyring holds it for a data folder, asked directly.
posix::KeyringReply keyringItem(const fs::path& folder) { return posix::LookupKeyringSecret(folder.string(), 5s); }

// Hides the session bus from this process for its life: the keyring is
// then absent, as in a cron job or an SSH session.
class NoSessionBus {
 public:
  NoSessionBus() {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~NoSessionBus() {
    for (const auto& [name, v] : saved_)
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("LIMPERA_TEST_KEYRING_PID"), nullptr) << "run under tests/platform/keyring/with_keyring.sh";
  }
  testsupport::DataFolder data;
  fs::path keyFile() const { return data.Path() / ".limpera-key"; }
  fs::path marker() const { return data.Path() / ".limpera-keyring"; }
  Protector protector() const { return Protector(ProtectKeySourceIn(data.Path())); }
};

TEST_F(Keyring, AnsweringKeyringHoldsTheKeyAndNoFileIsMade) {
  auto p = protector();
  EXPECT_EQ(p.Storage(), KeyStorage::Keyring);
  auto sealed = p.Protect("segredo");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_TRUE(fs::exists(marker()));
  auto item = keyringItem(data.Path());
  ASSERT_EQ(item.answer, posix::KeyringAnswer::Found) << item.problem;
  EXPECT_EQ(item.secret.size(), 64u);
  // Another Protector (a later start) opens it with the keyring's key.
  auto opened = protector().Unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "segredo");
  // Another data folder has a key of its own.
  testsupport::DataFolder other;
  auto foreign = Protector(ProtectKeySourceIn(other.Path())).Unprotect(*sealed);
  EXPECT_FALSE(foreign);
}

// A key file from a session without keyring moves into the keyring that
// has appeared; the file goes only once the keyring gave the key back.
TEST_F(Keyring, AKeyFileMovesIntoTheKeyring) {
  auto fileOnly = ProtectKeySourceIn(data.Path());
  fileOnly.keyring = false;
  auto sealed = Protector(fileOnly).Protect("antes");
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_TRUE(fs::exists(keyFile()));
  const std::string fileKey = bytesOf(keyFile());
  EXPECT_EQ(keyringItem(data.Path()).answer, posix::KeyringAnswer::Absent);

  auto opened = protector().Unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "antes");
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_TRUE(fs::exists(marker()));
  auto item = keyringItem(data.Path());
  ASSERT_EQ(item.answer, posix::KeyringAnswer::Found);
  EXPECT_EQ(item.secret, hexOf(fileKey));
  // And it still opens, now from the keyring alone.
  EXPECT_TRUE(protector().Unprotect(*sealed));
}

// Where the key is in the keyring and the keyring is not there (cron, SSH):
// nothing is taken for damaged, no second key is made, and once the keyring
// is back everything opens.
TEST_F(Keyring, WithoutTheKeyringItsKeyIsMissedNotReplaced) {
  auto sealed = protector().Protect("guardado");
  ASSERT_TRUE(sealed) << sealed.error();
  {
    NoSessionBus gone;
    auto p = protector();
    EXPECT_EQ(p.Storage(), KeyStorage::File);
    auto opened = p.Unprotect(*sealed);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().permanent) << opened.error().message;
    EXPECT_NE(opened.error().message.find("chaveiro"), std::string::npos) << opened.error().message;
    EXPECT_FALSE(p.Protect("outro"));
    EXPECT_FALSE(fs::exists(keyFile()));
  }
  auto back = protector().Unprotect(*sealed);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, "guardado");
}

TEST_F(Keyring, AFolderThatNeverHadAKeyringKeepsItsFile) {
  NoSessionBus gone;
  auto p = protector();
  auto sealed = p.Protect("só arquivo");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(fs::exists(keyFile()));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(p.Unprotect(*sealed));
}

// A keyring that takes no calls (its daemon stopped) costs one time limit,
// then the file serves, and it is not asked again.
TEST_F(Keyring, AHungKeyringDoesNotHoldUpTheProgram) {
  const int daemon = std::atoi(std::getenv("LIMPERA_TEST_KEYRING_PID"));
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  auto src = ProtectKeySourceIn(data.Path());
  src.keyringTimeout = 500ms;
  Protector p(src);
  const auto start = std::chrono::steady_clock::now();
  auto sealed = p.Protect("depressa");
  const auto first = std::chrono::steady_clock::now() - start;
  auto opened = p.Unprotect(sealed.value_or(""));
  const auto both = std::chrono::steady_clock::now() - start;
  const auto storage = p.Storage();
  ::kill(daemon, SIGCONT);
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_GE(first, 400ms);
  EXPECT_LT(first, 1500ms);
  EXPECT_LT(both - first, 400ms) << "not asked again";
  EXPECT_EQ(storage, KeyStorage::File);
  EXPECT_TRUE(fs::exists(keyFile()));
}

// The executable: the login form's reply says where the key is, and a
// saved connection's key goes to the keyring.
TEST_F(Keyring, TheStateReplySaysWhereTheKeyIs) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* protection;
  } cases[] = {
      {"keyring on the session bus", {}, "keyring"},
      {"no session bus", {{"!DBUS_SESSION_BUS_ADDRESS", ""}, {"!XDG_RUNTIME_DIR", ""}}, "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ProcessOptions o;
    o.env = c.env;
    auto p = testsupport::LimperaProcess::Start(o);
    ASSERT_TRUE(p) << p.error();
    auto r = testsupport::Get((*p)->Port(), "/api/state", {{"X-Auth-Token", (*p)->Token()}});
    ASSERT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["credential_protection"], c.protection) << r.body;
  }
}

}  // namespace
}  // namespace limpera::platform
