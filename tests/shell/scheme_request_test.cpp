// What the window's scheme hands the handler, and the host the front door
// accepts for it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/host_check.h"
#include "shell/gtk/scheme_request.h"

namespace limpera::shell {
namespace {

TEST(SchemeRequest, AddressesBecomeThePathAndQueryTheHandlerExpects) {
  struct Case {
    std::string uri;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"limpera://limpera.invalid/", "/", {}, "limpera.invalid"},
      {"limpera://limpera.invalid", "/", {}, "limpera.invalid"},
      {"limpera://limpera.invalid/api/reports/r%C3%A9l%20one.json", "/api/reports/rél one.json", {}, "limpera.invalid"},
      // (The query is kept by name; values of one name in order.)
      {"limpera://limpera.invalid/api/state?t=a%2Bb+c&t=second&empty=", "/api/state",
       {{"empty", ""}, {"t", "a+b c"}, {"t", "second"}}, "limpera.invalid"},
      // A bad escape in the path is kept as sent (the handler then finds
      // nothing there); the fragment never reaches the handler.
      {"limpera://limpera.invalid/a%zz#frag", "/a%zz", {}, "limpera.invalid"},
      {"limpera://Other.Host:8080/x", "/x", {}, "Other.Host:8080"},
  };
  for (const auto& c : cases) {
    const auto req = RequestFromScheme("GET", c.uri, {}, "");
    EXPECT_EQ(req.path, c.path) << c.uri;
    std::vector<std::pair<std::string, std::string>> query(req.query.begin(), req.query.end());
    EXPECT_EQ(query, c.query) << c.uri;
    EXPECT_EQ(req.Header("Host"), c.host) << c.uri;
  }
}

TEST(SchemeRequest, MethodHeadersAndBodyArriveUnchangedButTheHostIsTheAddresss) {
  http::Headers headers;
  headers.emplace("X-Auth-Token", "tok");
  headers.emplace("Content-Type", "application/json");
  headers.emplace("host", "127.0.0.1");  // a page cannot choose where its request went
  const auto req = RequestFromScheme("POST", "limpera://limpera.invalid/api/connect", headers, "{\"a\":1}");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("x-auth-token"), "tok");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.count("Host"), 1u);
  EXPECT_EQ(req.Header("Host"), "limpera.invalid");
  EXPECT_EQ(req.body, "{\"a\":1}");

  EXPECT_EQ(RequestFromScheme("", "limpera://limpera.invalid/", {}, "").method, "GET");
}

TEST(SchemeRequest, AnOverlongBodyKeepsOnlyWhatMarksItTooBig) {
  const auto req = RequestFromScheme("POST", "limpera://limpera.invalid/api/run", {},
                                     std::string(http::kMaxKeptBody + 5000, 'x'));
  EXPECT_EQ(req.body.size(), http::kMaxKeptBody);
}

TEST(SchemeRequest, TheFrontDoorAcceptsTheWindowsHostAndNoLookAlike) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {std::string(api::kShellContentHost), true},
      {"LIMPERA.INVALID", true},
      {"limpera.invalid.example.com", false},
      {"evil.limpera.invalid", false},
      {"limpera", false},
      {"invalid", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api::AllowedHost(c.host), c.allowed) << c.host;
  // What the window actually sends passes the check.
  const auto req = RequestFromScheme("GET", "limpera://" + std::string(api::kShellContentHost) + "/", {}, "");
  EXPECT_TRUE(api::AllowedHost(req.Header("Host")));
}

}  // namespace
}  // namespace limpera::shell
