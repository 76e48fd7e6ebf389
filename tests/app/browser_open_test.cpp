// --browser when no browser opens: said on standard error and in the log,
// with the address, and the server keeps serving as in headless mode.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/http_client.h"
#include "support/limpera_process.h"

namespace limpera::app {
namespace {

using namespace std::chrono_literals;

TEST(BrowserMode, AnOpenerThatFailsIsSaidAndTheServerKeepsServing) {
  struct Case {
    const char* what;
    std::string opener;
    const char* reason;
  } cases[] = {
      {"the opener exits with a failure (a browser refusing root)", "/bin/false", "terminou com status 1"},
      {"the opener cannot be started", "/nonexistent/limpera-opener", "não pôde ser iniciado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ProcessOptions o;
    o.args = {"--browser", "--port", "0"};
    o.env = {{"LIMPERA_TEST_OPENER", c.opener}};
    auto p = testsupport::LimperaProcess::Start(o);
    ASSERT_TRUE(p) << p.error();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((*p)->Stderr().find("Abra este endereço") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    const std::string err = (*p)->Stderr();
    EXPECT_NE(err.find("limpera: o navegador não abriu ("), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("  Abra este endereço: " + (*p)->URL()), std::string::npos) << err;
    // Still serving.
    auto r = testsupport::Get((*p)->Port(), "/api/meta", {{"X-Auth-Token", (*p)->Token()}});
    EXPECT_EQ(r.status, 200);
    std::ifstream log((*p)->Home() / "limpera" / "logs" / "limpera.log");
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("Navegador não abriu: "), std::string::npos) << text;
    EXPECT_EQ(text.find((*p)->Token()), std::string::npos) << "the token stays out of the log";
  }
}

TEST(BrowserMode, AnOpenerThatWorksIsNotComplainedAbout) {
  testsupport::ProcessOptions o;
  o.args = {"--browser", "--port", "0"};
  o.env = {{"LIMPERA_TEST_OPENER", "/bin/true"}};
  auto p = testsupport::LimperaProcess::Start(o);
  ASSERT_TRUE(p) << p.error();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ((*p)->Stderr().find("navegador não abriu"), std::string::npos) << (*p)->Stderr();
}

}  // namespace
}  // namespace limpera::app
