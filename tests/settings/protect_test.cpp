/*
 * Seals and opens text with Protector over real files, and watches what happens to the key file on
 * the way. A Protector is built from a key path and a list of machine identity files; the tests
 * change one of these, the key file or the sealed bytes between Protect and Unprotect. Protect
 * makes the key on first use while Unprotect never does, so a test seals before it opens. A failed
 * open carries a message, compared word for word in several tests, and a permanent flag telling
 * whether the bytes might still open later.
 */
#include "platform/protect.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/data_folder.h"

namespace limpera::platform {
namespace {

using TempFolder = testsupport::DataFolder;

void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machineId = dir.Path() / "machine-id";
    writeText(machineId, "0123456789abcdef0123456789abcdef\n");
  }
  // An empty list stands for the usual machine file, so a test that wants no identity must pass a
  // path that does not exist. Each call builds a new Protector, so two calls share only what is on
  // disk.
  Protector protector(const std::string& keyName = "key", std::vector<std::filesystem::path> ids = {}) const {
    if (ids.empty()) ids = {machineId};
    return Protector(ProtectKeySource{dir.Path() / keyName, ids});
  }
  TempFolder dir;
  std::filesystem::path machineId;
};

TEST_F(ProtectTest, RoundTripsAnyBytes) {
  auto p = protector();
  // The explicit length 6 keeps the NUL bytes; without it the string would end after "a".
  const std::vector<std::string> inputs = {
      "", "{}", std::string("a\0b\0\xff\xfe", 6), R"({"password":"s3cr3t ção"})", std::string(200000, 'x')};
  for (const auto& in : inputs) {
    auto sealed = p.Protect(in);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->substr(0, 5), std::string("LMPR\x01"));
    // Magic, version, nonce and tag add 33 bytes in total, so the empty input seals to 33 bytes
    // and the 200000-byte one to 200033.
    EXPECT_EQ(sealed->size(), 4 + 1 + 12 + in.size() + 16);
    auto back = p.Unprotect(*sealed);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, in);
  }
}

TEST_F(ProtectTest, SealingTheSameBytesTwiceGivesDifferentOutput) {
  auto p = protector();
  auto a = p.Protect("same");
  auto b = p.Protect("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
}

TEST_F(ProtectTest, KeyFileIsPrivateAndReusedByLaterInstances) {
  auto sealed = protector().Protect("hello");
  ASSERT_TRUE(sealed);
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() / "key").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string keyBefore = readBytes(dir.Path() / "key");
  // A second Protector has no memory of the first, so this opens only if the key was read back
  // from the file.
  auto back = protector().Unprotect(*sealed);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, "hello");
  EXPECT_EQ(readBytes(dir.Path() / "key"), keyBefore);
}

TEST_F(ProtectTest, RefusesWhatItDidNotSeal) {
  auto good = protector().Protect(R"({"host":"db","password":"pw"})");
  ASSERT_TRUE(good);
  // Opening does not create keys, so without this step the last case below would report an
  // unavailable key instead of damaged data.
  auto otherKey = protector("other-key").Protect("x");  // creates a second, different key
  ASSERT_TRUE(otherKey);

  std::string otherVersion = *good;
  // Index 4 is the version byte, right after the four letters "LMPR".
  otherVersion[4] = 2;
  struct Case {
    std::string name;
    std::string input;
    Protector opener;
    std::string error;
  };
  const std::string damaged = "desproteção de dados falhou: dados danificados ou protegidos por outro usuário ou máquina";
  // The cases follow the order of the checks: empty, format, version, length, then the key. A cut
  // at 20 bytes is below the 33-byte minimum and counts as truncated. A cut at 17 + 16 = 33 bytes
  // is long enough for an empty text, so only the tag check can refuse it.
  std::vector<Case> cases = {
      {"empty", "", protector(), "desproteção de dados falhou: dados vazios"},
      {"plain json", "{\"host\":\"x\"}", protector(), "desproteção de dados falhou: formato desconhecido"},
      {"other version", otherVersion, protector(), "desproteção de dados falhou: versão 2 não suportada"},
      {"truncated", good->substr(0, 20), protector(), "desproteção de dados falhou: dados truncados"},
      {"header only", good->substr(0, 17 + 16), protector(), damaged},
      {"other user's key", *good, protector("other-key"), damaged},
  };
  for (const auto& c : cases) {
    auto r = c.opener.Unprotect(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    // None of these bytes will ever open under this key: the caller may set them aside.
    EXPECT_TRUE(r.error().permanent) << c.name;
  }
}

TEST_F(ProtectTest, AnyFlippedByteIsRefused) {
  auto p = protector();
  auto good = p.Protect("short secret");
  ASSERT_TRUE(good);
  // The 12-byte text gives 45 sealed bytes, so the loop covers the magic, version, nonce,
  // ciphertext and tag. Flipping the lowest bit turns version 1 into 0, for example. Only the
  // refusal is checked, because the message depends on the position.
  for (std::size_t i = 0; i < good->size(); ++i) {
    std::string bad = *good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(p.Unprotect(bad)) << "byte " << i;
  }
}

TEST_F(ProtectTest, AnotherMachineDoesNotOpenACopiedDataFolder) {
  auto sealed = protector().Protect("secret");
  ASSERT_TRUE(sealed);
  auto otherMachine = dir.Path() / "other-machine-id";
  writeText(otherMachine, "ffffffffffffffffffffffffffffffff\n");
  // Same key file, different identity: the key file alone must not be enough once an identity took
  // part in sealing.
  auto r = protector("key", {otherMachine}).Unprotect(*sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "desproteção de dados falhou: dados danificados ou protegidos por outro usuário ou máquina");
  // No identity at all is also another machine.
  EXPECT_FALSE(protector("key", {dir.Path() / "missing"}).Unprotect(*sealed));
}

TEST_F(ProtectTest, MachineIdFallsBackToTheNextFileAndToEmpty) {
  auto missing = dir.Path() / "missing";
  auto blank = dir.Path() / "blank";
  writeText(blank, "\n");
  // The missing file and the one holding only a line end are both passed over, so the third file
  // supplies the identity.
  auto sealedViaFallback = protector("key", {missing, blank, machineId}).Protect("x");
  ASSERT_TRUE(sealedViaFallback);
  // Opening with machineId alone proves that it was the identity used above; had the blank file
  // counted, this would fail.
  EXPECT_TRUE(protector("key", {machineId}).Unprotect(*sealedViaFallback));

  // With no identity anywhere the key file alone still seals and opens.
  auto noId = protector("key", {missing});
  auto sealed = noId.Protect("y");
  ASSERT_TRUE(sealed);
  auto back = noId.Unprotect(*sealed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "y");
}

TEST_F(ProtectTest, UnprotectNeverCreatesAKey) {
  auto good = protector().Protect("x");
  ASSERT_TRUE(good);
  // The bytes are good, so the absent key file is the only reason to fail.
  auto r = protector("absent-key").Unprotect(*good);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("desproteção de dados falhou: chave de proteção indisponível: "))
      << r.error().message;
  EXPECT_TRUE(r.error().permanent) << "without its key the data never opens";
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "absent-key"));
}

// A key file of the wrong length holds no key: protecting keeps it aside as
// ".bad" and makes a new key, so saving works again; opening never replaces
// it, and what was sealed before stays unopenable (permanently).
TEST_F(ProtectTest, ADamagedKeyFileIsKeptAsideAndReplacedOnProtect) {
  // Lengths 5, 33 and 0 stand for too short, one byte too long and empty; a valid key has exactly
  // 32.
  for (const std::string& damagedKey : {std::string("12345"), std::string(33, 'k'), std::string()}) {
    // A new folder for each length keeps "key.bad" free, so the check below reads this round's
    // copy.
    TempFolder own;
    const auto key = own.Path() / "key";
    const Protector p(ProtectKeySource{key, {machineId}});
    auto before = p.Protect("sealed under the first key");
    ASSERT_TRUE(before) << before.error();
    writeText(key, damagedKey);

    // The same Protector sealed these bytes a moment ago. It refuses them now because it reads the
    // key file again, not a key remembered from the first call.
    auto opened = p.Unprotect(*before);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().permanent) << opened.error().message;
    // This has to be checked before the next Protect, which moves the damaged file away.
    EXPECT_EQ(readBytes(key), damagedKey) << "opening never replaces the key";

    auto after = p.Protect("sealed under the new key");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(readBytes(own.Path() / "key.bad"), damagedKey);
    EXPECT_EQ(std::filesystem::file_size(key), 32u);
    auto back = p.Unprotect(*after);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, "sealed under the new key");
    EXPECT_FALSE(p.Unprotect(*before)) << "the old data stays closed";
  }
}

// A key that cannot be read just now (here: a folder stands under its name)
// may still be good: it is never replaced, and nothing is called permanent.
TEST_F(ProtectTest, AnUnreadableKeyIsNeverReplaced) {
  auto sealed = protector().Protect("x");
  ASSERT_TRUE(sealed);
  // A folder exists under the name but cannot be read as a file, which sets this case apart from
  // an absent key, whose failure is permanent.
  std::filesystem::create_directory(dir.Path() / "folder-key");
  auto r = protector("folder-key").Protect("y");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("proteção de dados falhou: chave de proteção indisponível: ")) << r.error();
  auto opened = protector("folder-key").Unprotect(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().permanent) << opened.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "folder-key"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "folder-key.bad"));
}

TEST_F(ProtectTest, AKeyFolderThatDoesNotExistFailsToProtect) {
  // Protect makes the key file but not the folders above it; creating those is left to the caller.
  Protector p(ProtectKeySource{dir.Path() / "no" / "such" / "key", {machineId}});
  auto r = p.Protect("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("proteção de dados falhou: ")) << r.error();
}

// Many first uses at once must agree on one key: whatever any of them sealed,
// the key left on disk opens.
TEST_F(ProtectTest, RacingFirstUsesShareOneKey) {
  constexpr int kThreads = 16;
  // Sized up front so that each thread writes only its own element and no lock is needed.
  std::vector<std::string> sealed(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    // The jthreads join when this block ends, so the results are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Every thread has its own Protector, so agreement on one key can only come through the
        // file system.
        auto r = protector("raced-key").Protect("msg " + std::to_string(i));
        if (r) sealed[i] = *r;
        else errors[i] = r.error();
      });
    }
  }
  auto opener = protector("raced-key");
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(errors[i].empty()) << errors[i];
    auto back = opener.Unprotect(sealed[i]);
    ASSERT_TRUE(back) << "thread " << i << ": " << back.error().message;
    EXPECT_EQ(*back, "msg " + std::to_string(i));
  }
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    // Threads that lost the race must also have removed their temporary files.
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace limpera::platform
