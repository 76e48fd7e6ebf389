// The front door of the real executable, over loopback HTTP.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/limpera_process.h"

namespace limpera {
namespace {

using namespace std::chrono_literals;
using testsupport::Get;
using testsupport::LimperaProcess;
using testsupport::Post;
using testsupport::RawConnection;

namespace fs = std::filesystem;

// One headless process for the whole suite, with a stand-in opener that
// records its arguments and a short ping interval.
class FrontDoor : public ::testing::Test {
 protected:
  // Order matters here: the script has to be on disk and executable before Start, because its path
  // is handed to the process in the environment. ASSERT_TRUE leaves early on failure, so proc_
  // then stays null.
  static void SetUpTestSuite() {
    tools_ = testsupport::MakeTempDir("limpera-frontdoor");
    const fs::path opener = tools_ / "opener";
    // The script counts the existing call files to pick the next number, so the first run writes
    // call0 and the second call1. It writes to tmp.$$ first and renames afterwards, so a reader
    // polling for call files never sees a half-written one. The temporary stream closes at the end
    // of this statement, which flushes the script before it can be run.
    std::ofstream(opener) << "#!/bin/sh\n"
                             "n=$(ls \"" << tools_.string() << "\" | grep -c '^call')\n"
                             "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \""
                          << tools_.string() << "/tmp.$$\"\n"
                             "mv \"" << tools_.string() << "/tmp.$$\" \"" << tools_.string() << "/call$n\"\n";
    fs::permissions(opener, fs::perms::owner_all);
    testsupport::ProcessOptions o;
    o.env["LIMPERA_TEST_OPENER"] = opener.string();
    // EventStreamOpensWithRetryAndPings compares the stream exactly up to its first ping while
    // polling in 20 ms steps. An interval close to that step could let a second ping slip in and
    // fail the comparison.
    o.env["LIMPERA_TEST_PING_MS"] = "400";
    o.env["XDG_RUNTIME_DIR"] = "";
    auto p = LimperaProcess::Start(o);
    ASSERT_TRUE(p) << p.error();
    // Ownership moves from the smart pointer to the raw static, and TearDownTestSuite deletes it.
    proc_ = std::move(*p).release();
  }
  static void TearDownTestSuite() {
    // The process goes before the directory, since its opener script lives there and writes there.
    // Deleting a null proc_ after a failed start does nothing.
    delete proc_;
    proc_ = nullptr;
    fs::remove_all(tools_);
  }

  static int port() { return proc_->Port(); }
  static testsupport::HeaderList auth() { return {{"X-Auth-Token", proc_->Token()}}; }

  // Recorded opener calls (each: argument count, then one argument per line).
  static std::vector<std::string> calls() {
    // Files are read from call0 upwards until the first missing number, so an index in the result
    // equals the number in the file name. Tests use this: with `before` taken as the size,
    // calls()[before] is the first call made afterwards.
    std::vector<std::string> out;
    for (int i = 0;; ++i) {
      const fs::path f = tools_ / ("call" + std::to_string(i));
      if (!fs::exists(f)) break;
      std::ifstream in(f);
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back(ss.str());
    }
    return out;
  }
  // Waits until at least n calls exist in total, not n new ones, so callers pass their earlier
  // count plus one. It gives up after 1000 sleeps of 10 ms, roughly ten seconds.
  static bool waitForCalls(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (calls().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static inline LimperaProcess* proc_ = nullptr;
  static inline fs::path tools_;
};

TEST_F(FrontDoor, HostCheckOnTheWire) {
  auto local = Get(port(), "/api/meta", {{"X-Auth-Token", proc_->Token()}, {"Host", "LOCALHOST:1234"}});
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, R"({"version":"1.5.2"})");
  // Only the Host header names the address; the traffic stays on loopback.
  // Only the Host header names these addresses; the traffic stays on loopback.
  for (const char* host : {"192.168.1.10", "127.0.0.1:80@evil.example", "localhost:1234@192.168.1.10"}) {
    auto foreign = Get(port(), "/api/meta", {{"X-Auth-Token", proc_->Token()}, {"Host", host}});
    EXPECT_EQ(foreign.status, 403) << host;
    EXPECT_EQ(foreign.body, R"({"error":"host inválido"})") << host;
    auto page = Get(port(), "/?t=" + proc_->Token(), {{"Host", host}});
    EXPECT_EQ(page.status, 403) << host;
    EXPECT_EQ(page.body.find(proc_->Token()), std::string::npos) << host;
  }
  // Written out byte for byte: what a browser sends for [::1] on port 80,
  // and a request naming two hosts.
  struct Case {
    const char* name;
    std::string hostLines;
    std::string status;
    std::string body;
  } cases[] = {
      {"bracketed IPv6 without a port", "Host: [::1]\r\n", "HTTP/1.1 200 ", R"({"version":"1.5.2"})"},
      {"two Host headers", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 400 ",
       R"({"error":"cabeçalho Host repetido"})"},
      {"two Host headers, one foreign", "Host: evil.example\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 400 ",
       R"({"error":"cabeçalho Host repetido"})"},
  };
  for (const auto& c : cases) {
    RawConnection conn(port());
    ASSERT_TRUE(conn.Connected()) << c.name;
    conn.Send("GET /api/meta?t=" + proc_->Token() + " HTTP/1.1\r\n" + c.hostLines + "Connection: close\r\n\r\n");
    ASSERT_TRUE(conn.ReadUntilClosed(10s)) << c.name << ": " << conn.Received();
    EXPECT_TRUE(conn.Received().starts_with(c.status)) << c.name << ": " << conn.Received();
    EXPECT_TRUE(conn.Received().ends_with(c.body)) << c.name << ": " << conn.Received();
  }
}

TEST_F(FrontDoor, PageOnlyWithTheTokenAndWithItsSecurityHeaders) {
  struct Case {
    std::string target;
    testsupport::HeaderList headers;
    bool page;
  } cases[] = {
      {"/", {}, false},
      {"/?t=", {}, false},
      {"/?t=" + std::string(43, 'A'), {}, false},
      // With --host 0.0.0.0 a remote client could send this Host; the token is still needed.
      {"/", {{"Host", "127.0.0.1"}}, false},
      {"/?t=" + proc_->Token(), {}, true},
      {"/", {{"X-Auth-Token", proc_->Token()}}, true},
  };
  for (const auto& c : cases) {
    auto r = Get(port(), c.target, c.headers);
    ASSERT_EQ(r.status, c.page ? 200 : 401) << c.target << " " << r.error;
    // These header checks run for the 401 answers as well, so the refusal is also an HTML page
    // with the same protective headers.
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    EXPECT_EQ(r.Header("referrer-policy"), "no-referrer");
    EXPECT_NE(r.Header("content-security-policy").find("script-src 'self'"), std::string::npos);
    // One comparison covers both directions: the real page must contain the token and the refusal
    // must not.
    EXPECT_EQ(r.body.find(proc_->Token()) != std::string::npos, c.page) << c.target;
    if (!c.page) {
      EXPECT_NE(r.body.find("Abra o endereço exibido pelo limpera"), std::string::npos) << r.body;
    }
  }
}

TEST_F(FrontDoor, CrossOriginPostIsRefusedEvenWithTheToken) {
  // The accepted origin includes the actual port. The same address with port 1 counts as foreign,
  // while a request with neither Origin nor Sec-Fetch-Site is accepted on its token alone.
  const std::string self = "http://127.0.0.1:" + std::to_string(port());
  struct Case {
    testsupport::HeaderList headers;
    int status;
  } cases[] = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{}, 200},
  };
  // Each case is copied because the token is added to its headers before sending. The 403 rows
  // therefore fail on origin, not on a missing token.
  for (auto c : cases) {
    c.headers.emplace("X-Auth-Token", proc_->Token());
    auto r = Post(port(), "/api/cancel", "{}", c.headers);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.headers) << " " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"origem não permitida"})");
    }
  }
}

TEST_F(FrontDoor, RangeIsIgnored) {
  const std::string target = "/?t=" + proc_->Token();
  auto whole = Get(port(), target);
  ASSERT_EQ(whole.status, 200) << whole.error;
  std::string many = "bytes=0-";
  // Builds one header with 1301 overlapping ranges: the initial "0-" plus 1300 repeats.
  for (int i = 0; i < 1300; ++i) many += ",0-";
  for (const std::string& range : {std::string("bytes=0-10"), std::string("bytes=5-,0-3"), many, std::string("garbage"),
                                   std::string("bytes=999999-")}) {
    // Header names are case-insensitive in HTTP, so every spelling must have the same lack of
    // effect.
    for (const char* name : {"Range", "range", "RANGE"}) {
      auto r = Get(port(), target, {{name, range}});
      EXPECT_EQ(r.status, 200) << name << ": " << range.substr(0, 30) << " " << r.error;
      // The full body is required even for "bytes=999999-", where a server honouring ranges could
      // answer 416 if the page is shorter than that.
      EXPECT_EQ(r.body, whole.body) << name << ": " << range.substr(0, 30);
      EXPECT_EQ(r.Header("content-range"), "");
    }
  }
}

// The replies in `raw`, in order: each status line and body (by Content-Length).
std::vector<std::pair<std::string, std::string>> splitReplies(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    // An incomplete head at the end stops the loop, and the leftover bytes are dropped.
    const auto headEnd = raw.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) break;
    const std::string head = raw.substr(at, headEnd - at);
    const auto cl = head.find("Content-Length: ");
    // The 16 skips "Content-Length: ", and stoul stops at the carriage return after the digits. A
    // reply without this header counts as having no body, so a chunked reply would be misread: its
    // chunks would be taken for the next head.
    const std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    out.emplace_back(head.substr(0, head.find("\r\n")), raw.substr(headEnd + 4, length));
    // Steps over the four bytes of the blank line and the body. With the head ending at 100 and a
    // 19-byte body, the next reply starts at 123. If the body was cut short, this lands past the
    // end and the loop finishes.
    at = headEnd + 4 + length;
  }
  return out;
}

TEST_F(FrontDoor, PipelinedRequestsAreAnsweredInOrder) {
  const std::string t = proc_->Token();
  const std::string openBody = R"({"url":"junk"})";
  // Five requests in one string. The POST body must be consumed to its exact length, or the
  // request after it would be parsed from the wrong byte. Only the last asks for the connection to
  // close, which is what ends ReadUntilClosed.
  const std::string batch =
      "GET /api/meta?t=" + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /api/meta HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "POST /api/external/open HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: " + t +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(openBody.size()) + "\r\n\r\n" + openBody +
      "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /api/meta?t=" + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Each round uses a new connection, giving faults that depend on timing repeated chances to
  // show.
  for (int round = 0; round < 20; ++round) {
    RawConnection c(port());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(batch));  // one write: the requests arrive together
    ASSERT_TRUE(c.ReadUntilClosed(10s)) << c.Received();
    const auto replies = splitReplies(c.Received());
    // The 401 and 404 in the middle must not end the connection, since later replies are still
    // expected. A refused address is reported in the body with status 200.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"HTTP/1.1 200 OK", R"({"version":"1.5.2"})"},
        {"HTTP/1.1 401 Unauthorized", R"({"error":"não autorizado"})"},
        {"HTTP/1.1 200 OK", R"({"error":"URL externa inválida.","ok":false})"},
        {"HTTP/1.1 404 Not Found", R"({"error":"não encontrado"})"},
        {"HTTP/1.1 200 OK", R"({"version":"1.5.2"})"},
    };
    ASSERT_EQ(replies, want) << "round " << round << "\n" << c.Received();
  }
}

// The listener takes bursts of connection attempts without dropping them.
TEST_F(FrontDoor, ListenBacklogIsTheSystemMaximum) {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int somaxconn = 0;
  ASSERT_TRUE(in >> somaxconn);
  // ss reads the listener's backlog through the kernel's socket diagnostics.
  const std::string cmd = "ss -Hltn 'sport = :" + std::to_string(port()) + "' 2>&1";
  // pclose as the deleter ends the pipe on every way out, including a failed assertion. The
  // command merges standard error into the output, so an error from ss appears in the failure
  // message.
  std::unique_ptr<FILE, int (*)(FILE*)> ss(::popen(cmd.c_str(), "r"), ::pclose);
  ASSERT_TRUE(ss);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, ss.get())) out += buf;
  std::istringstream fields(out);
  std::string state, recvQ, sendQ;
  fields >> state >> recvQ >> sendQ;
  // Checked before stoi below, which would throw on an empty or non-numeric field.
  ASSERT_EQ(state, "LISTEN") << out;
  // For a listening socket, ss shows the backlog limit in the Send-Q column. The kernel caps the
  // requested value at somaxconn, so with SOMAXCONN at 4096 and a system setting of 128 the
  // expected number is 128.
  EXPECT_EQ(std::stoi(sendQ), std::min(somaxconn, SOMAXCONN)) << out;
}

TEST_F(FrontDoor, TokenRulesAndStatusCodes) {
  const std::string t = proc_->Token();
  // A valid token in the address is enough even beside a wrong one in the header. Under /api/ an
  // unknown path gives 401 without a token and 404 with one, so the token is checked before the
  // route. The paths outside /api/ give 404 without any token.
  struct Case {
    const char* method;
    std::string target;
    testsupport::HeaderList headers;
    int status;
  } cases[] = {
      {"GET", "/api/meta?t=" + t, {}, 200},
      {"GET", "/api/meta?t=" + t, {{"X-Auth-Token", std::string(43, 'a')}}, 200},
      {"GET", "/api/meta", {{"X-Auth-Token", std::string(43, 'a')}}, 401},
      {"GET", "/api/meta", {}, 401},
      {"GET", "/api/connect", auth(), 404},
      {"GET", "/api/connect", {}, 401},
      {"OPTIONS", "/api/meta", auth(), 405},
      {"GET", "/favicon.ico", {}, 404},
      {"GET", "/index.html", {}, 404},
      {"GET", "/elsewhere", {}, 404},
  };
  for (const auto& c : cases) {
    auto r = testsupport::Request(port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.error;
  }
}

TEST_F(FrontDoor, PageCarriesTheTokenOnceForGetAndPost) {
  // The match spans both script tags, so the variable is set directly before the module that
  // follows it.
  const std::string line = "<script>window.LIMPERA_TOKEN=\"" + proc_->Token() + "\";</script>\n  <script type=\"module\" src=\"/js/main.js\">";
  for (const char* method : {"GET", "POST"}) {
    // Wrapping "POST" in a std::string compares the text; two plain char pointers would compare
    // addresses.
    auto r = testsupport::Request(port(), method, "/?t=" + proc_->Token(), {}, method == std::string("POST") ? "{}" : "");
    ASSERT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Header("cache-control"), "no-cache");
    const auto at = r.body.find(line);
    EXPECT_NE(at, std::string::npos) << method;
    // The token is written once (the page may mention the variable elsewhere).
    EXPECT_EQ(r.body.find(proc_->Token(), at + line.size()), std::string::npos) << method;
    // The first token in the body must be the one inside the matched line. Together with the
    // search after the line, this proves there is exactly one.
    EXPECT_EQ(r.body.find(proc_->Token()), r.body.find(line) + line.find(proc_->Token())) << method;
  }
  // The script and the stylesheet are requested without a token.
  auto js = Get(port(), "/js/main.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("content-type"), "text/javascript; charset=utf-8");
  auto css = Get(port(), "/styles.css");
  EXPECT_EQ(css.Header("content-type"), "text/css; charset=utf-8");
}

// A body of exactly `size` bytes holding {"url": <a refused address>, "p": "xxx…"}:
// decoded, the route answers the refusal with its message; treated as empty, too.
// So the address is one that would be opened: decoded → {"ok":true}.
std::string paddedOpenBody(std::size_t size) {
  // The head is 35 bytes and the tail 2, so a size of 1,000,000 gets 999,963 filler letters. The
  // size must be at least 37, or the unsigned subtraction wraps around.
  const std::string head = R"({"url":"https://example.com/","p":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(FrontDoor, BodySizeBoundary) {
  const auto before = calls().size();
  auto exact = Post(port(), "/api/external/open", paddedOpenBody(1'000'000), auth());
  ASSERT_EQ(exact.status, 200) << exact.error;
  EXPECT_EQ(exact.body, R"({"ok":true})");
  // One byte over the limit, the same valid address is refused as if no URL had been sent, still
  // with status 200.
  auto over = Post(port(), "/api/external/open", paddedOpenBody(1'000'001), auth());
  ASSERT_EQ(over.status, 200) << over.error;
  EXPECT_EQ(over.body, R"({"error":"URL externa inválida.","ok":false})");
  // Far larger bodies are not refused by the transport either.
  auto huge = Post(port(), "/api/external/open", paddedOpenBody(3'000'000), auth());
  EXPECT_EQ(huge.status, 200) << huge.error;
  EXPECT_EQ(huge.body, R"({"error":"URL externa inválida.","ok":false})");
  auto list = Post(port(), "/api/external/open", R"([{"url":"https://example.com/"}])", auth());
  EXPECT_EQ(list.body, R"({"error":"URL externa inválida.","ok":false})");
  // Only the first post succeeds. Waiting for its record keeps a late call file from shifting the
  // index that the next test reads.
  ASSERT_TRUE(waitForCalls(before + 1));
}

TEST_F(FrontDoor, ExternalOpenRefusalsAndSuccess) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c", "junk", "  "}) {
    auto r = Post(port(), "/api/external/open", nlohmann::json{{"url", url}}.dump(), auth());
    EXPECT_EQ(r.body, R"({"error":"URL externa inválida.","ok":false})") << url;
  }
  const auto before = calls().size();
  auto ok = Post(port(), "/api/external/open", R"({"url":"  HTTPS://example.com/a b?c=1&d='x'  "})", auth());
  // A blank inside the address is not a URL.
  EXPECT_EQ(ok.body, R"({"error":"URL externa inválida.","ok":false})");
  // The quotes and $(id) would change if the address passed through a shell, so their arrival
  // unchanged shows that it did not. The upper-case scheme is accepted and kept as written.
  ok = Post(port(), "/api/external/open", R"({"url":"  HTTPS://example.com/a?c=1&d='$(id)'  "})", auth());
  EXPECT_EQ(ok.body, R"({"ok":true})");
  ASSERT_TRUE(waitForCalls(before + 1));
  // One argument, exactly the trimmed address.
  EXPECT_EQ(calls()[before], "1\nHTTPS://example.com/a?c=1&d='$(id)'\n");
}

TEST_F(FrontDoor, OwnAddressWithTokenIsOpenedThroughAPrivatePage) {
  const auto before = calls().size();
  auto r = Post(port(), "/api/external/open", nlohmann::json{{"url", proc_->URL()}}.dump(), auth());
  EXPECT_EQ(r.body, R"({"ok":true})");
  ASSERT_TRUE(waitForCalls(before + 1));
  const std::string call = calls()[before];
  // Command-line arguments can be visible to other processes, so the token must not be among them.
  EXPECT_EQ(call.find(proc_->Token()), std::string::npos) << call;
  ASSERT_TRUE(call.starts_with("1\nfile://")) << call;
  const std::string page = call.substr(9, call.size() - 10);
  struct stat st{};
  ASSERT_EQ(::stat(page.c_str(), &st), 0) << page;
  // The mask removes the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(page);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find(proc_->URL()), std::string::npos);
}

TEST_F(FrontDoor, EventStreamOpensWithRetryAndPings) {
  RawConnection c(port());
  ASSERT_TRUE(c.Connected());
  // The client offers gzip, yet the body is compared below as plain text, so a compressed stream
  // would fail.
  c.Send("GET /api/events?t=" + proc_->Token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", 10s));
  EXPECT_TRUE(c.Received().starts_with("HTTP/1.1 200")) << c.Received();
  EXPECT_NE(c.Received().find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(c.Received().find("Cache-Control: no-store\r\n"), std::string::npos);
  // The ping interval is shortened for this process.
  for (int i = 0; i < 500 && c.DechunkedBodySoFar().find(": ping\n\n") == std::string::npos; ++i)
    c.ReadUntil("ping\n\n\r\n", 20ms);
  // Exact equality also rules out anything sent between the retry line and the first ping.
  EXPECT_EQ(c.DechunkedBodySoFar(), "retry: 2000\n\n: ping\n\n");
}

TEST_F(FrontDoor, OpenStreamsNeverStarveOtherRequests) {
  // More open streams than the machine has cores (and than cpp-httplib's
  // default pool has workers).
  const unsigned streams = std::max(12u, std::thread::hardware_concurrency() * 2 + 4);
  // Holding the connections here keeps all streams open until the test ends. Their number is at
  // least 12, also when the core count is reported as 0; with 8 cores it is 20.
  std::vector<std::unique_ptr<RawConnection>> open;
  for (unsigned i = 0; i < streams; ++i) {
    auto c = std::make_unique<RawConnection>(port());
    ASSERT_TRUE(c->Connected());
    c->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: " + proc_->Token() + "\r\n\r\n");
    // Waiting for the first event shows that the server is already serving this stream, so by the
    // last round they are all active together.
    ASSERT_TRUE(c->ReadUntil("retry: 2000", 10s)) << i;
    open.push_back(std::move(c));
  }
  auto meta = Get(port(), "/api/meta", auth());
  EXPECT_EQ(meta.status, 200) << meta.error;
}

// Last in the suite: after every request above (the token in addresses,
// headers, refused requests, the own address opened), neither the log file
// nor standard error ever shows it.
TEST_F(FrontDoor, TokenNeverInTheLog) {
  const std::string t = proc_->Token();
  // The last target has one letter added to the token, so it is a wrong value that still contains
  // the secret text the search looks for.
  for (const std::string& target : {"/api/nothing?t=" + t, "/nope?t=" + t, "/api/meta?t=" + t + "x"})
    Get(port(), target, {{"X-Auth-Token", t}});
  Post(port(), "/api/cancel", "{}", {{"X-Auth-Token", t}, {"Origin", "http://evil.example"}});
  std::ifstream in(proc_->Home() / "limpera" / "logs" / "limpera.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str().find(t), std::string::npos) << log.str();
  EXPECT_EQ(proc_->Stderr().find(t), std::string::npos) << proc_->Stderr();
}

}  // namespace
}  // namespace limpera
