// The guarded server's connection rules, with small limits so the cases run
// fast: caps per client and in total, the arrival limit of a request.
#include "http/guarded_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "http/httplib_adapter.h"
#include "http/task_queue.h"
#include "support/http_client.h"

namespace limpera::http {
namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;

// Answers with the request's path and the size of the body it saw; "/slow"
// takes 1.5 s first; bodies of paths under "/refuse" are answered unread.
// Always stopped and joined, even when an assertion fails.
class Guarded {
 public:
  explicit Guarded(ConnectionLimits limits) : srv_(limits) {
    srv_.new_task_queue = [] { return new GrowingTaskQueue(); };
    srv_.set_keep_alive_timeout(30);
    Mount(srv_, [](const Request& r) {
      if (r.path == "/slow") std::this_thread::sleep_for(1500ms);
      Response res;
      res.headers.emplace("Content-Type", "text/plain");
      res.body = "path=" + r.path + " body=" + std::to_string(r.body.size()) + ";";
      return res;
    });
    srv_.AnswerWithoutBodyWhen([](const Request& head) { return head.path.starts_with("/refuse"); });
    port_ = srv_.Bind("127.0.0.1", 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Guarded() {
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  GuardedServer srv_;
  int port_ = 0;
  std::thread thread_;
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// A connection from `from` that got one reply and stays open (kept alive).
std::unique_ptr<RawConnection> admitted(int port, const std::string& from) {
  auto c = std::make_unique<RawConnection>(port, from);
  if (!c->Connected() || !c->Send(get("/in")) || !c->ReadUntil("path=/in", 5s)) return nullptr;
  return c;
}

// What a connection over a cap gets: 503, "Connection: close", then the close.
::testing::AssertionResult refused(int port, const std::string& from) {
  RawConnection c(port, from);
  if (!c.Connected()) return ::testing::AssertionFailure() << "no connection from " << from;
  c.Send(get("/over"));
  if (!c.ReadUntilClosed(5s)) return ::testing::AssertionFailure() << "not closed: " << c.Received();
  const std::string& r = c.Received();
  if (!r.starts_with("HTTP/1.1 503 ") || r.find("\r\nConnection: close\r\n") == std::string::npos ||
      !r.ends_with(R"({"error":"conexões demais"})"))
    return ::testing::AssertionFailure() << "from " << from << ": " << r;
  return ::testing::AssertionSuccess();
}

TEST(GuardedServer, ConnectionsAreCappedPerClientAndInTotal) {
  Guarded server({.perClient = 2, .total = 3, .requestArrival = 5s});
  const int port = server.port();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* from : {"127.0.0.1", "127.0.0.1"}) {
    held.push_back(admitted(port, from));
    ASSERT_TRUE(held.back()) << from;
  }
  EXPECT_TRUE(refused(port, "127.0.0.1"));  // third from one client
  held.push_back(admitted(port, "127.0.0.2"));
  ASSERT_TRUE(held.back()) << "another client still gets in";
  EXPECT_TRUE(refused(port, "127.0.0.3"));  // fourth in total
  EXPECT_TRUE(refused(port, "127.0.0.2"));
  // Held connections keep being served.
  ASSERT_TRUE(held[0]->Send(get("/again")));
  EXPECT_TRUE(held[0]->ReadUntil("path=/again", 5s));

  // A closed connection frees its place (the server notices the close).
  held.erase(held.begin());
  std::unique_ptr<RawConnection> next;
  for (int i = 0; i < 100 && !next; ++i) {
    next = admitted(port, "127.0.0.3");
    if (!next) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(next) << "a freed place is given again";
}

TEST(GuardedServer, ARequestMustArriveWithinTheLimitHoweverItTrickles) {
  Guarded server({.perClient = 8, .total = 8, .requestArrival = 600ms});
  struct Case {
    const char* name;
    std::string bytes;
    std::chrono::milliseconds gap;
    bool answered;
  } cases[] = {
      {"head trickled past the limit", "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(40, 'x') + "\r\n\r\n",
       100ms, false},
      {"body trickled past the limit",
       "POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'y'), 100ms, false},
      {"head trickled within the limit", get("/c"), 0ms, true},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Connected());
    const auto start = std::chrono::steady_clock::now();
    // Each byte comes well within any per-read time-out; only the total is late.
    bool closed = false;
    for (char ch : c.bytes) {
      if (!conn.Send(std::string(1, ch)) || (c.gap.count() > 0 && conn.ReadUntilClosed(c.gap))) {
        closed = true;
        break;
      }
    }
    if (c.answered) {
      EXPECT_TRUE(conn.ReadUntil("path=/c", 5s)) << c.name << ": " << conn.Received();
      continue;
    }
    EXPECT_TRUE(closed || conn.ReadUntilClosed(5s)) << c.name;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s) << c.name;
    // At most a 400 for the request that never arrived; never its reply.
    EXPECT_TRUE(conn.Received().empty() || conn.Received().starts_with("HTTP/1.1 400 ")) << c.name << ": " << conn.Received();
    EXPECT_EQ(conn.Received().find("path="), std::string::npos) << c.name << ": " << conn.Received();
  }
  // A reply that takes longer than the arrival limit is not cut.
  RawConnection slow(server.port());
  ASSERT_TRUE(slow.Send(get("/slow")));
  EXPECT_TRUE(slow.ReadUntil("path=/slow", 5s)) << slow.Received();
}

TEST(GuardedServer, ABodyAnsweredOnItsHeadIsNeverRead) {
  Guarded server({.perClient = 8, .total = 8, .requestArrival = 5s});
  const std::string next = get("/next");
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply;  // the first reply's path and body size
    bool nextServed;    // the request after it on the connection
  } cases[] = {
      {"body with a length", "POST /refuse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50000\r\n\r\n" +
                                 std::string(50000, 'x') + next,
       "path=/refuse body=0;", false},
      {"body that looks like a request",
       "POST /refuse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(next.size()) + "\r\n\r\n" + next,
       "path=/refuse body=0;", false},
      {"chunked body", "PUT /refuse HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next,
       "path=/refuse body=0;", false},
      {"body without a length", "POST /refuse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + std::string(3000, 'y'),
       "path=/refuse body=0;", false},
      {"GET with a body that looks like a request",
       "GET /refuse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(next.size()) + "\r\n\r\n" + next,
       "path=/refuse body=0;", false},
      {"empty body", "POST /refuse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n" + next,
       "path=/refuse body=0;", true},
      {"no body", get("/refuse") + next, "path=/refuse body=0;", true},
      {"body that is read", "POST /keep HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello" + next,
       "path=/keep body=5;", true},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Connected()) << c.name;
    conn.Send(c.bytes);
    if (c.nextServed) {
      EXPECT_TRUE(conn.ReadUntil("path=/next", 5s)) << c.name << ": " << conn.Received();
      EXPECT_NE(conn.Received().find(c.reply), std::string::npos) << c.name << ": " << conn.Received();
      EXPECT_FALSE(conn.Closed()) << c.name;
      continue;
    }
    ASSERT_TRUE(conn.ReadUntilClosed(5s)) << c.name << ": " << conn.Received();
    const std::string& r = conn.Received();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ")) << c.name << ": " << r;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << r;
    EXPECT_TRUE(r.ends_with(c.reply)) << c.name << ": " << r;
  }

  // A client waiting for "100 Continue" before it sends the body gets the
  // answer instead, and the connection closes.
  RawConnection waiting(server.port());
  ASSERT_TRUE(waiting.Send("POST /refuse HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n"));
  ASSERT_TRUE(waiting.ReadUntilClosed(5s)) << waiting.Received();
  EXPECT_TRUE(waiting.Received().starts_with("HTTP/1.1 200 ")) << waiting.Received();
  EXPECT_TRUE(waiting.Received().ends_with("path=/refuse body=0;")) << waiting.Received();
}

}  // namespace
}  // namespace limpera::http
