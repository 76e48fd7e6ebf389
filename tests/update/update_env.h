/*
 * Gives the update tests a fixture and small helpers for files, hashes and log lines.
 * SetUpTestSuite makes the certificates once per suite and keeps them in a static pointer; SetUp
 * then starts a new server with them and builds a home folder and a settings store for each test.
 * Tests reach the server through endpoint(), which pairs the manifest address with the CA file to
 * trust. TearDown stops the server and then deletes the folder; the certificates go last, in
 * TearDownTestSuite.
 */
#pragma once
// What the update tests share: a throwaway CA, an HTTPS server on
// 127.0.0.1 serving a manifest and an installer, a private settings store
// and a scratch folder with a stand-in for the running executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/protect.h"
#include "settings/settings_store.h"
#include "support/limpera_process.h"
#include "support/tls_test_server.h"
#include "update/endpoint.h"

namespace limpera::testing {

inline constexpr const char* kManifestPath = "/api/products/limpera/update";

// Opening at the end makes tellg give the size; the read then starts again from 0. A file that
// cannot be opened gives the same empty string as an empty file.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The high half of each byte comes first, so 0xA7 becomes "a7", and the 32 bytes of the digest
// give 64 lower-case characters.
inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 0xF];
  }
  return out;
}

// File names in a folder (empty when it does not exist).
inline std::set<std::string> ListFolder(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // Both the constructor and increment report through ec, so a missing folder ends the loop at
  // once where the plain overloads would throw.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Certificates and a server shared by every test of a suite; each test sets
// the replies it needs.
class UpdateServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testsupport::MakeTestCertificates();
    // A failure returns here with certs_ still null, which SetUp and TearDownTestSuite both check
    // for.
    ASSERT_TRUE(c) << c.error();
    certs_ = new testsupport::TestCertificates(*c);
  }
  static void TearDownTestSuite() {
    if (certs_) testsupport::RemoveCertificates(*certs_);
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(certs_, nullptr);
    auto s = testsupport::TlsTestServer::Start(*certs_, nullptr);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    home_ = testsupport::MakeTempDir("limpera-update-test");
    ASSERT_FALSE(home_.empty());
    store_ = std::make_unique<settings::SettingsStore>(
        home_ / "data", platform::Protector({.keyFile = home_ / "data" / ".limpera-key", .machineIdFiles = {}}));
    std::filesystem::create_directories(home_ / "data");
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    // Deleting entries needs write permission on the folder, which a test may have taken away.
    // Only home_ itself gets the owner's rights back, not the folders below it. Errors land in ec,
    // so cleaning up does not throw.
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(home_, ec);
  }

  update::Endpoint endpoint() const {
    return {.url = server_->URL(kManifestPath), .caFile = certs_->caFile.string()};
  }

  static std::string ManifestJson(const std::string& version, const std::string& exeUrl, const std::string& sha,
                                  const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json m = {{"version", version}, {"exe_url", exeUrl}, {"sha256", sha}};
    // Keys in extra are added, and one that is already there is replaced: an extra "version" wins
    // over the version argument.
    m.update(extra);
    return m.dump();
  }

  static inline testsupport::TestCertificates* certs_ = nullptr;
  std::unique_ptr<testsupport::TlsTestServer> server_;
  std::filesystem::path home_;
  std::unique_ptr<settings::SettingsStore> store_;
};

}  // namespace limpera::testing
