// The real executable against files it did not write: a report nested
// thousands of levels deep, bodies nested as deep, and the permissions of
// what it creates itself.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/limpera_process.h"

namespace limpera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Makes a fresh directory when constructed and removes it with its contents when the scope ends,
// also when a failed ASSERT returns early. Declared before the process in both tests, so it is
// destroyed after it. The error_code overload keeps a failed removal from throwing out of the
// destructor.
struct TempHome {
  fs::path dir = testsupport::MakeTempDir("limpera-hostile");
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// {"a":{"a":…1…}} `depth` levels deep: about 95 KB at 16,250 levels.
std::string nested(std::size_t depth) {
  // Each level adds five bytes on the way in and one on the way out, so 16,250 levels give 16250 *
  // 6 + 1 = 97,501 bytes. A depth of 0 gives just "1".
  std::string t;
  for (std::size_t i = 0; i < depth; ++i) t += "{\"a\":";
  t += "1";
  t.append(depth, '}');
  return t;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  // The value returned on failure has bits outside the 0777 mask, so a missing path can never
  // equal an expected mode such as 0700.
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

TEST(HostileFiles, ADeeplyNestedReportIsRefusedAndTheServerLives) {
  TempHome home;
  const fs::path reports = home.dir / "limpera" / "reports";
  fs::create_directories(reports);
  // The temporary stream is closed at the end of its statement, so both reports are complete on
  // disk before the executable starts.
  std::ofstream(reports / "deep.json") << nested(16250);
  std::ofstream(reports / "fine.json") << R"({"id":"fine","title":"ok"})";

  auto p = testsupport::LimperaProcess::Start({.env = {{"LOCALAPPDATA", home.dir.string()}}});
  ASSERT_TRUE(p) << p.error();
  const testsupport::HeaderList auth = {{"X-Auth-Token", (*p)->Token()}};
  // Refusals also come with status 200 and carry "ok": false in the body. Parsing without
  // exceptions turns a reply that is not JSON into a discarded value, which fails the comparison
  // instead of ending the test.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = testsupport::Request((*p)->Port(), method, path, auth, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.error;
    return json::parse(r.body, nullptr, false);
  };

  struct Case {
    const char* name;
    std::string method, path, body;
    json want;
  } cases[] = {
      {"open the deep report", "GET", "/api/reports/deep", "",
       {{"ok", false}, {"error", "Relatório não encontrado."}}},
      {"a body nested as deep reads as empty", "POST", "/api/reports/delete", nested(16250),
       {{"ok", false}, {"error", "ID ausente."}}},
      {"a body of open brackets alone", "POST", "/api/connect", std::string(500000, '['),
       {{"ok", false}, {"error", "Informe o usuário."}}},
  };
  // One process takes all the cases in turn, so each later reply also shows that it survived the
  // input before.
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.path, c.body), c.want) << c.name;

  const json list = call("GET", "/api/reports");
  ASSERT_EQ(list["reports"].size(), 1u) << list.dump();
  EXPECT_EQ(list["reports"][0]["id"], "fine");
  EXPECT_EQ(call("GET", "/api/reports/fine")["report"]["title"], "ok");
  EXPECT_FALSE((*p)->WaitExit(100ms).has_value()) << "the process ended: " << (*p)->Stderr();
  EXPECT_TRUE(fs::exists(reports / "deep.json")) << "an unreadable report is left alone";
}

// What the executable creates is private to the user whatever the umask it
// is started with, and a data folder left readable by an older version is
// narrowed on start.
TEST(HostileFiles, WhatTheProgramCreatesIsPrivate) {
  for (const bool olderReadable : {false, true}) {
    TempHome home;
    const fs::path data = home.dir / "limpera";
    if (olderReadable) {
      // The modes given at creation depend on the umask of the test run, so chmod then sets the
      // readable ones exactly.
      fs::create_directories(data / "logs");
      std::ofstream(data / "logs" / "limpera.log") << "antiga\n";
      ::chmod(data.c_str(), 0755);
      ::chmod((data / "logs").c_str(), 0755);
      ::chmod((data / "logs" / "limpera.log").c_str(), 0644);
    }
    // With a mask of 0 nothing is narrowed on the executable's behalf. The old mask is put back
    // before the ASSERT, which could otherwise return and leave it at 0.
    const mode_t oldMask = ::umask(0);  // inherited by the child
    auto p = testsupport::LimperaProcess::Start({.env = {{"LOCALAPPDATA", home.dir.string()}}});
    ::umask(oldMask);
    ASSERT_TRUE(p) << p.error();
    const testsupport::HeaderList auth = {{"X-Auth-Token", (*p)->Token()}};
    // The test makes no reports folder in either round; the executable must have made it by the
    // time this is answered.
    auto r = testsupport::Get((*p)->Port(), "/api/reports", auth);
    ASSERT_EQ(r.status, 200) << r.error;

    EXPECT_EQ(modeOf(data), 0700u) << olderReadable;
    EXPECT_EQ(modeOf(data / "logs"), 0700u) << olderReadable;
    EXPECT_EQ(modeOf(data / "logs" / "limpera.log"), 0600u) << olderReadable;
    EXPECT_EQ(modeOf(data / "reports"), 0700u) << olderReadable;
  }
}

}  // namespace
}  // namespace limpera
