// The front door, driven in memory through the handler.
#include "api/front_door.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "embedded/files.h"
#include "api/read_body.h"
#include "api/reply.h"
#include "support/log_capture.h"
#include "support/data_folder.h"

namespace limpera::api {
namespace {

http::Request makeRequest(std::string method, std::string path, std::string host = "127.0.0.1:8080") {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers.emplace("Host", std::move(host));
  return r;
}

class HandlerTest : public ::testing::Test {
 protected:
  testsupport::DataFolder data;
  std::shared_ptr<session::AppState> state = session::NewAppState(session::StoresIn(data.Path()));
  FrontDoor h{state};

  http::Response call(http::Request r) { return h(r); }
  http::Response api(std::string method, std::string path) {
    auto r = makeRequest(std::move(method), std::move(path));
    r.headers.emplace("X-Auth-Token", state->Token());
    return h(r);
  }
  static std::string header(const http::Response& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
  }
};

TEST_F(HandlerTest, HostCheckComesFirst) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},       {"127.0.0.1:1234", true}, {"localhost", true},  {"LOCALHOST:8080", true},
      {"LocalHost", true},       {"[::1]:8080", true},     {"::1", true},
      // A browser leaves the port out for 80: the literal in brackets alone.
      {"[::1]", true},           {"[::1", false},          {"[::1]]", false},    {"[::2]", false},
      {"192.168.1.10", false},   {"192.168.1.10:80", false}, {"example.com", false}, {"", false},
      {"localhost.evil.com", false}, {"127.0.0.1.nip.io", false}, {"limpera.localhost", false},
      // A loopback name followed by anything but a port.
      {"127.0.0.1:80@evil.com", false}, {"localhost:80@127.0.0.1", false}, {"[::1]:80@evil.com", false},
      {"127.0.0.1:", false},     {"localhost:x", false},   {"localhost:123456", false}, {"127.0.0.1:80/x", false},
      {"127.0.0.1 :80", false},  {"[::1]:", false},        {"[::1]x", false},
  };
  for (const auto& c : cases) {
    // Even a valid token and a static path do not pass a foreign host.
    auto r = makeRequest("GET", "/api/meta", c.host);
    r.headers.emplace("X-Auth-Token", state->Token());
    auto res = call(r);
    EXPECT_EQ(res.status, c.ok ? 200 : 403) << c.host;
    if (!c.ok) {
      EXPECT_EQ(res.body, R"({"error":"host inválido"})") << c.host;
    }
    auto page = makeRequest("GET", "/", c.host);
    page.query.emplace("t", state->Token());
    EXPECT_EQ(call(page).status, c.ok ? 200 : 403) << c.host;
  }
}

TEST_F(HandlerTest, StatusRulesInOrder) {
  struct Case {
    const char* method;
    const char* path;
    bool token;
    int status;
    const char* body;
  } cases[] = {
      {"OPTIONS", "/api/meta", true, 405, ""},
      {"OPTIONS", "/whatever", false, 405, ""},
      {"GET", "/favicon.ico", false, 404, R"({"error":"não encontrado"})"},
      {"GET", "/index.html", false, 404, R"({"error":"não encontrado"})"},
      {"GET", "/nope", true, 404, R"({"error":"não encontrado"})"},
      {"GET", "/api/meta", false, 401, R"({"error":"não autorizado"})"},
      {"GET", "/api/connect", false, 401, R"({"error":"não autorizado"})"},
      {"GET", "/api/connect", true, 404, R"({"error":"não encontrado"})"},
      {"POST", "/api/meta", true, 404, R"({"error":"não encontrado"})"},
      {"GET", "/api/nothing", true, 404, R"({"error":"não encontrado"})"},
      {"GET", "/API/meta", true, 404, R"({"error":"não encontrado"})"},
      {"GET", "/api/meta", true, 200, R"({"version":"1.5.2"})"},
  };
  for (const auto& c : cases) {
    auto r = makeRequest(c.method, c.path);
    if (c.token) r.headers.emplace("X-Auth-Token", state->Token());
    auto res = call(r);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
}

// Everything refused on the request line and headers is refused the same
// way with or without the body, so a transport may answer it before
// reading the body; anything else goes on to the body and the routes.
TEST_F(HandlerTest, RefusalsBeforeTheBodyInOrder) {
  const std::string token = state->Token();
  const std::string self = "127.0.0.1:8080";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string encoded = R"({"error":"codificação de conteúdo não aceita"})";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Headers headers;  // Host included
    int status;       // 0: not refused before the body
    std::string body;
  } cases[] = {
      {"two Host headers", "GET", "/api/meta", {{"Host", self}, {"Host", self}, {"X-Auth-Token", token}}, 400,
       R"({"error":"cabeçalho Host repetido"})"},
      {"two Host headers, one foreign", "POST", "/api/cancel",
       {{"Host", self}, {"host", "evil.example"}, {"X-Auth-Token", token}}, 400, R"({"error":"cabeçalho Host repetido"})"},
      {"foreign host, compressed", "POST", "/api/cancel", {{"Host", "192.168.1.10"}, {"Content-Encoding", "gzip"}}, 403,
       R"({"error":"host inválido"})"},
      {"compressed, no token", "POST", "/api/select", {{"Host", self}, {"Content-Encoding", "gzip"}}, 415, encoded},
      {"compressed, token", "POST", "/api/select", {{"Host", self}, {"Content-Encoding", "deflate"}, {"X-Auth-Token", token}},
       415, encoded},
      {"identity is an encoding too", "POST", "/api/cancel",
       {{"Host", self}, {"content-encoding", "identity"}, {"X-Auth-Token", token}}, 415, encoded},
      {"compressed OPTIONS", "OPTIONS", "/api/meta", {{"Host", self}, {"Content-Encoding", "br"}}, 415, encoded},
      {"compressed page", "POST", "/", {{"Host", self}, {"Content-Encoding", "gzip"}, {"X-Auth-Token", token}}, 415, encoded},
      {"OPTIONS", "OPTIONS", "/api/meta", {{"Host", self}}, 405, ""},
      {"another origin", "POST", "/api/cancel", {{"Host", self}, {"Origin", "http://evil.example"}, {"X-Auth-Token", token}},
       403, R"({"error":"origem não permitida"})"},
      {"no token", "POST", "/api/cancel", {{"Host", self}}, 401, R"({"error":"não autorizado"})"},
      {"page without the token", "POST", "/", {{"Host", self}}, 401, ""},
      {"page with the token", "POST", "/", {{"Host", self}, {"X-Auth-Token", token}}, 0, ""},
      {"route with the token", "POST", "/api/cancel", {{"Host", self}, {"X-Auth-Token", token}}, 0, ""},
      {"unknown route with the token", "POST", "/api/nothing", {{"Host", self}, {"X-Auth-Token", token}}, 0, ""},
      {"a file", "GET", "/styles.css", {{"Host", self}}, 0, ""},
  };
  for (const auto& c : cases) {
    http::Request head;
    head.method = c.method;
    head.path = c.path;
    for (const auto& [k, v] : c.headers) head.headers.emplace(k, v);
    const auto early = h.RefusalBeforeBody(head);
    auto whole = head;
    whole.body = R"({"url":"https://example.com/"})";
    const auto res = call(whole);
    if (c.status == 0) {
      EXPECT_FALSE(early) << c.name << ": " << early->status << " " << early->body;
      for (int refused : {400, 401, 403, 405, 415}) EXPECT_NE(res.status, refused) << c.name;
      continue;
    }
    ASSERT_TRUE(early) << c.name;
    EXPECT_EQ(early->status, c.status) << c.name;
    if (!c.body.empty() || c.status == 405) {
      EXPECT_EQ(early->body, c.body) << c.name;
    }
    // The whole request gets the very same reply.
    EXPECT_EQ(res.status, early->status) << c.name;
    EXPECT_EQ(res.body, early->body) << c.name;
    EXPECT_EQ(res.headers, early->headers) << c.name;
    EXPECT_EQ(header(*early, "X-Content-Type-Options"), c.status == 405 ? "" : "nosniff") << c.name;
  }
}

TEST_F(HandlerTest, TokenInHeaderOrQuery) {
  const std::string good = state->Token();
  std::string wrong = good;
  wrong[10] = wrong[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string header, query;
    bool ok;
  } cases[] = {
      {good, "", true},    {"", good, true},   {wrong, good, true}, {wrong, "", false},
      {"", wrong, false},  {"", "", false},    {good.substr(0, 42), "", false}, {good + "x", "", false},
  };
  for (const auto& c : cases) {
    auto r = makeRequest("GET", "/api/meta");
    if (!c.header.empty()) r.headers.emplace("x-auth-token", c.header);
    if (!c.query.empty()) r.query.emplace("t", c.query);
    EXPECT_EQ(call(r).status, c.ok ? 200 : 401) << c.header << " / " << c.query;
  }
}

TEST_F(HandlerTest, ReplyHeadersOfJson) {
  auto res = api("GET", "/api/meta");
  EXPECT_EQ(header(res, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(header(res, "Cache-Control"), "no-store");
  EXPECT_EQ(header(res, "Content-Length"), std::to_string(res.body.size()));
}

TEST_F(HandlerTest, PageGetsTheTokenOnceBeforeTheScriptTag) {
  const std::string original(*frontend::find("frontend/index.html"));
  const std::string tag = "<script type=\"module\" src=\"/js/main.js\"></script>";
  ASSERT_NE(original.find(tag), std::string::npos);
  const std::string line = "<script>window.LIMPERA_TOKEN=\"" + state->Token() + "\";</script>\n  ";
  std::string want = original;
  want.insert(original.find(tag), line);
  for (const char* method : {"GET", "POST", "PUT"}) {
    auto r = makeRequest(method, "/");
    r.query.emplace("t", state->Token());
    auto res = call(r);
    EXPECT_EQ(res.status, 200) << method;
    EXPECT_EQ(res.body, want) << method;
    EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(res, "Cache-Control"), "no-cache");
  }
}

std::string sha256Base64(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[128];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// The page holds the token: only a request that shows it (or comes through
// the window's private channel) gets it.
TEST_F(HandlerTest, PageOnlyForWhoeverHasTheToken) {
  const std::string good = state->Token();
  std::string wrong = good;
  wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string query, header;
    bool privateChannel;
    bool page;
  } cases[] = {
      {"nothing", "", "", false, false},
      {"wrong address token", wrong, "", false, false},
      {"wrong header token", "", wrong, false, false},
      {"token cut short", good.substr(0, 20), "", false, false},
      {"address token", good, "", false, true},
      {"header token", "", good, false, true},
      {"wrong header, right address", good, wrong, false, true},
      {"private channel", "", "", true, true},
  };
  for (const auto& c : cases) {
    auto r = makeRequest("GET", "/");
    if (!c.query.empty()) r.query.emplace("t", c.query);
    if (!c.header.empty()) r.headers.emplace("X-Auth-Token", c.header);
    r.privateChannel = c.privateChannel;
    auto res = call(r);
    EXPECT_EQ(res.headers.count("Content-Type"), 1u) << c.name;
    EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8") << c.name;
    if (c.page) {
      EXPECT_EQ(res.status, 200) << c.name;
      EXPECT_NE(res.body.find("window.LIMPERA_TOKEN=\"" + good + "\""), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(res.status, 401) << c.name;
      EXPECT_EQ(res.body.find(good), std::string::npos) << c.name;
      EXPECT_EQ(res.body.find("<script"), std::string::npos) << c.name;
      EXPECT_NE(res.body.find("Abra o endereço exibido pelo limpera"), std::string::npos) << c.name;
      EXPECT_EQ(header(res, "Content-Length"), std::to_string(res.body.size())) << c.name;
    }
  }
}

TEST_F(HandlerTest, SecurityHeadersOnEveryReply) {
  auto withToken = makeRequest("GET", "/");
  withToken.query.emplace("t", state->Token());
  struct Case {
    const char* name;
    http::Request request;
    bool html;
  } cases[] = {
      {"page", withToken, true},
      {"page refused", makeRequest("GET", "/"), true},
      {"script", makeRequest("GET", "/js/main.js"), false},
      {"api", makeRequest("GET", "/api/meta"), false},
      {"foreign host", makeRequest("GET", "/", "evil.example"), false},
      {"unknown path", makeRequest("GET", "/nope"), false},
  };
  for (auto& c : cases) {
    auto res = call(c.request);
    EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(header(res, "X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(header(res, "Referrer-Policy"), "no-referrer") << c.name;
    const std::string csp = header(res, "Content-Security-Policy");
    if (!c.html) {
      EXPECT_EQ(csp, "") << c.name;
      continue;
    }
    for (const char* directive : {"default-src 'none'", "style-src 'self'", "connect-src 'self'", "frame-ancestors 'none'",
                                  "base-uri 'none'"})
      EXPECT_NE(csp.find(directive), std::string::npos) << c.name << ": " << directive << " in " << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << c.name;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << c.name;
  }
  // The page's one inline script (the token line) is admitted by its hash
  // and nothing else inline is; the refusal page admits no inline script.
  auto page = call(withToken);
  const std::string script = "window.LIMPERA_TOKEN=\"" + state->Token() + "\";";
  ASSERT_NE(page.body.find("<script>" + script + "</script>"), std::string::npos);
  EXPECT_NE(header(page, "Content-Security-Policy").find("script-src 'self' 'sha256-" + sha256Base64(script) + "';"),
            std::string::npos)
      << header(page, "Content-Security-Policy");
  EXPECT_NE(header(call(makeRequest("GET", "/")), "Content-Security-Policy").find("script-src 'self';"), std::string::npos);
  // OPTIONS stays bare.
  EXPECT_TRUE(call(makeRequest("OPTIONS", "/")).headers.empty());
}

// A page of another origin can never drive the API, even holding the token.
// /api/cancel with nothing running answers 200 {"ok": false, …}: it shows
// whether the request got through without needing a database.
TEST_F(HandlerTest, StateChangingRequestsFromAnotherOriginAreRefused) {
  struct Case {
    const char* method;
    const char* path;
    const char* host;
    std::vector<std::pair<const char*, const char*>> headers;
    bool privateChannel;
    int status;
  } cases[] = {
      {"POST", "/api/cancel", "127.0.0.1:8080", {}, false, 200},
      {"POST", "/api/cancel", "127.0.0.1:8080", {{"Origin", "http://127.0.0.1:8080"}}, false, 200},
      {"POST", "/api/cancel", "localhost:8080", {{"Origin", "http://LOCALHOST:8080"}}, false, 200},
      {"POST", "/api/cancel", "127.0.0.1", {{"Origin", "http://127.0.0.1"}}, false, 200},
      {"POST", "/api/cancel", "127.0.0.1:80", {{"Origin", "http://127.0.0.1"}}, false, 200},
      {"POST", "/api/cancel", "127.0.0.1:8080", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:8080"}}, false, 200},
      {"POST", "/api/cancel", "127.0.0.1:8080", {{"Sec-Fetch-Site", "none"}}, false, 200},
      {"POST", "/api/cancel", "127.0.0.1:8080", {{"Origin", "http://evil.example"}}, false, 403},
      {"POST", "/api/cancel", "127.0.0.1:8080", {{"Origin", "http://127.0.0.1:9999"}}, false, 403},
      {"POST", "/api/cancel", "127.0.0.1:8080", {{"Origin", "http://localhost:8080"}}, false, 403},
      {"POST", "/api/cancel", "127.0.0.1:8080", {{"Origin", "https://127.0.0.1:8080"}}, false, 403},
      {"POST", "/api/cancel", "127.0.0.1:8080", {{"Origin", "null"}}, false, 403},
      {"POST", "/api/cancel", "127.0.0.1:8080", {{"Origin", "http://127.0.0.1:8080@evil.example"}}, false, 403},
      {"POST", "/api/cancel", "127.0.0.1:8080", {{"Origin", ""}}, false, 403},
      {"POST", "/api/cancel", "127.0.0.1:8080", {{"Sec-Fetch-Site", "cross-site"}}, false, 403},
      // Another port of the same machine is the same site, not the same origin.
      {"POST", "/api/cancel", "127.0.0.1:8080", {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:8080"}}, false, 403},
      {"POST", "/api/shutdown", "127.0.0.1:8080", {{"Origin", "http://evil.example"}}, false, 403},
      {"DELETE", "/api/cancel", "127.0.0.1:8080", {{"Origin", "http://evil.example"}}, false, 403},
      // The window's private channel carries only the program's own page,
      // whatever origin its web view gives the custom scheme; elsewhere such
      // an origin is a stranger.
      {"POST", "/api/cancel", "localhost", {{"Origin", "limpera://localhost"}}, true, 200},
      {"POST", "/api/cancel", "localhost", {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, true, 200},
      {"POST", "/api/cancel", "localhost", {{"Origin", "limpera://localhost"}}, false, 403},
      // Reads are left to the token.
      {"GET", "/api/meta", "127.0.0.1:8080", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, false, 200},
  };
  for (const auto& c : cases) {
    auto r = makeRequest(c.method, c.path, c.host);
    r.headers.emplace("X-Auth-Token", state->Token());
    for (const auto& [k, v] : c.headers) r.headers.emplace(k, v);
    r.privateChannel = c.privateChannel;
    auto res = call(r);
    const std::string what = std::string(c.method) + " " + c.path + " Host " + c.host + " " +
                             ::testing::PrintToString(c.headers);
    EXPECT_EQ(res.status, c.status) << what;
    if (c.status == 403) {
      EXPECT_EQ(res.body, R"({"error":"origem não permitida"})") << what;
    }
  }
  // Refused before the token is even looked at.
  auto r = makeRequest("POST", "/api/cancel");
  r.headers.emplace("Origin", "http://evil.example");
  EXPECT_EQ(call(r).status, 403);
}

TEST_F(HandlerTest, StaticFilesAndTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/js/main.js", "text/javascript; charset=utf-8"},
               {"/js/views/tables.js", "text/javascript; charset=utf-8"},
               {"/styles.css", "text/css; charset=utf-8"}};
  for (const auto& c : cases) {
    auto res = call(makeRequest("DELETE", c.path));
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(header(res, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header(res, "Cache-Control"), "no-cache") << c.path;
    EXPECT_EQ(res.body, *frontend::find(std::string("frontend") + c.path)) << c.path;
  }
}

// Every embedded file but the page answers at its own path, byte for byte,
// with the type of its extension and no token written into it.
TEST_F(HandlerTest, EveryEmbeddedFileAtItsPath) {
  const std::map<std::string, std::string> types = {{".js", "text/javascript; charset=utf-8"},
                                                    {".css", "text/css; charset=utf-8"},
                                                    {".svg", "image/svg+xml"}};
  const auto all = frontend::paths();
  ASSERT_FALSE(all.empty());
  std::size_t modules = 0;
  for (std::string_view embedded : all) {
    ASSERT_TRUE(embedded.starts_with("frontend/")) << embedded;
    const std::string path(embedded.substr(std::string_view("frontend").size()));
    if (path == "/index.html") continue;
    auto res = call(makeRequest("GET", path));
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body, *frontend::find(embedded)) << path;
    const auto type = types.find(path.substr(path.rfind('.')));
    ASSERT_NE(type, types.end()) << path;
    EXPECT_EQ(header(res, "Content-Type"), type->second) << path;
    EXPECT_EQ(res.body.find(state->Token()), std::string::npos) << path;
    if (path.ends_with(".js")) ++modules;
  }
  EXPECT_GT(modules, 1u);
}

// Only the embedded files are served: no other path, no path spelled
// another way, and never the page (with its token) at a path of its own.
TEST_F(HandlerTest, NothingOutsideTheEmbeddedSet) {
  for (const char* path : {"/index.html", "/frontend/index.html", "/frontend/js/main.js", "/js/", "/js", "/js/nope.js",
                           "/js/main.js/", "/js//main.js", "/js/./main.js", "/js/../styles.css", "/../frontend/styles.css",
                           "/js/main.JS", "/STYLES.CSS", "/app.js", "/CMakeLists.txt", "/etc/passwd", "//styles.css"}) {
    auto r = makeRequest("GET", path);
    r.query.emplace("t", state->Token());
    auto res = call(r);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, R"({"error":"não encontrado"})") << path;
    EXPECT_EQ(res.body.find(state->Token()), std::string::npos) << path;
  }
}

// A table of test routes: the front door's failure handling, not the
// program's endpoints.
nlohmann::json throwingRoute(session::AppState&, const RouteContext&) { throw std::runtime_error("quebrou <aqui>"); }
nlohmann::json nanRoute(session::AppState&, const RouteContext&) { return {{"x", std::nan("")}}; }
nlohmann::json echoRoute(session::AppState&, const RouteContext& ctx) {
  return {{"body", ctx.body}, {"rest", ctx.rest}, {"q", ctx.Query("q")}, {"html", "<b>&</b>"}};
}
const Route kTestRoutes[] = {
    {.method = "GET", .path = "/api/throw", .json = throwingRoute},
    {.method = "GET", .path = "/api/nan", .json = nanRoute},
    {.method = "POST", .path = "/api/echo", .json = echoRoute},
    {.method = "GET", .path = "/api/echo", .json = echoRoute},
    {.method = "GET", .path = "/api/items/", .prefix = true, .json = echoRoute},
    {.method = "GET", .path = "/api/items/special", .json = nanRoute},
};

class TestRoutes : public HandlerTest {
 protected:
  void SetUp() override { h.routes = kTestRoutes; }
};

TEST_F(TestRoutes, ThrowingRouteGives500AndALogLineAndServingGoesOn) {
  http::Response res;
  std::vector<std::string> lines;
  {
    testsupport::LogCapture log;
    res = api("GET", "/api/throw");
    lines = log.Lines();
  }

  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"Falha interna: quebrou <aqui>"})");
  EXPECT_EQ(lines, std::vector<std::string>{"Erro na rota /api/throw: quebrou <aqui>"});
  EXPECT_EQ(api("POST", "/api/echo").status, 200);
}

TEST_F(TestRoutes, UnencodableReplyIsPlainText500) {
  auto res = api("GET", "/api/nan");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"Falha interna\"}\n");
  EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(TestRoutes, BodyIsDecodedForPostOnly) {
  struct Case {
    const char* method;
    std::string body;
    const char* wantBody;
  } cases[] = {
      {"POST", R"({"a":1,"b":"<x>"})", R"({"a":1,"b":"<x>"})"},
      {"POST", "[1,2]", "{}"},
      {"POST", "null", "{}"},
      {"POST", "42", "{}"},
      {"POST", "{broken", "{}"},
      {"POST", "", "{}"},
      {"GET", R"({"a":1})", "{}"},
  };
  for (const auto& c : cases) {
    auto r = makeRequest(c.method, "/api/echo");
    r.headers.emplace("X-Auth-Token", state->Token());
    r.body = c.body;
    auto res = call(r);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(nlohmann::json::parse(res.body)["body"].dump(), c.wantBody) << c.method << " " << c.body;
    // Angle brackets and ampersands are written as they are.
    EXPECT_NE(res.body.find(R"("html":"<b>&</b>")"), std::string::npos);
  }
}

TEST_F(TestRoutes, PrefixRoutesGetTheRestAndExactRoutesWin) {
  auto res = api("GET", "/api/items/a%2Fb c");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(nlohmann::json::parse(res.body)["rest"], "a%2Fb c");
  EXPECT_EQ(api("GET", "/api/items/special").status, 500);  // the exact route, not the prefix
  EXPECT_EQ(nlohmann::json::parse(api("GET", "/api/items/").body)["rest"], "");
  EXPECT_EQ(api("POST", "/api/items/x").status, 404);
}

TEST(ReadBody, SizeBoundary) {
  // A JSON object of exactly n bytes: {"p":"xxxx…"}.
  auto objectOfSize = [](std::size_t n) { return "{\"p\":\"" + std::string(n - 8, 'x') + "\"}"; };
  http::Request r;
  r.body = objectOfSize(kMaxBodyBytes);
  ASSERT_EQ(r.body.size(), 1'000'000u);
  EXPECT_TRUE(ReadBody(r).contains("p"));
  r.body = objectOfSize(kMaxBodyBytes + 1);
  EXPECT_EQ(ReadBody(r), nlohmann::json::object());
}

TEST(WriteJSON, SortedCompactNoNewline) {
  auto res = WriteJSON(201, {{"z", 1}, {"a", {{"y", 1.0}, {"b", "a&b"}}}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, R"({"a":{"b":"a&b","y":1},"z":1})");
  EXPECT_EQ(WriteJSON(200, {{"x", std::numeric_limits<double>::infinity()}}).status, 500);
}

}  // namespace
}  // namespace limpera::api
