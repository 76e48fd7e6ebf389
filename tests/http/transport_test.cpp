// The cpp-httplib adapter and task queue, on a real loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "http/guarded_server.h"
#include "http/httplib_adapter.h"
#include "http/task_queue.h"
#include "support/http_client.h"

namespace limpera::http {
namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;

// A server with the adapter mounted, serving on its own thread; always
// stopped and joined, even when an assertion fails. cpp-httplib's own server
// unless the program's guarded one is asked for.
template <class Server = httplib::Server>
class TransportServer {
 public:
  explicit TransportServer(Handler h) {
    srv_.new_task_queue = [] { return new GrowingTaskQueue(); };
    Mount(srv_, std::move(h));
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TransportServer() {
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Transport, HandlerSeesDecodedRequestAndBodyIsCappedNotRefused) {
  std::promise<Request> seen;
  auto seenFuture = seen.get_future();
  std::atomic<int> calls{0};
  TransportServer server([&](const Request& r) {
    if (calls++ == 0) seen.set_value(r);
    Response res;
    res.headers.emplace("Content-Type", "text/plain");
    res.body = std::to_string(r.body.size());
    return res;
  });
  auto reply = testsupport::Request(server.port(), "POST", "/a%20b/c?x=1&t=q%26&t=2", {{"X-Custom", "v"}},
                                    std::string(3'000'000, 'a'));
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, std::to_string(kMaxKeptBody));
  Request r = seenFuture.get();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.QueryValue("t"), "q&");
  EXPECT_EQ(r.QueryValue("x"), "1");
  EXPECT_EQ(r.Header("x-custom"), "v");
}

TEST(Transport, RepliesAreNeverCompressed) {
  TransportServer server([](const Request&) {
    Response res;
    res.headers.emplace("Content-Type", "text/html; charset=utf-8");
    res.body = std::string(10000, 'x');
    return res;
  });
  RawConnection c(server.port());
  ASSERT_TRUE(c.Connected());
  c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, deflate, br\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(c.ReadUntilClosed(10s));
  EXPECT_EQ(c.Received().find("Content-Encoding"), std::string::npos);
  EXPECT_NE(c.Received().find("Content-Length: 10000\r\n"), std::string::npos);
  EXPECT_EQ(c.BodySoFar(), std::string(10000, 'x'));
}

TEST(Transport, StreamedReplyArrivesPieceByPiece) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  TransportServer server([released](const Request&) {
    Response res;
    res.headers.emplace("Content-Type", "text/event-stream; charset=utf-8");
    res.stream = [released](StreamWriter& w) {
      w.Write("first\n");
      w.Flush();
      released.wait_for(10s);
      w.Write("second\n");
    };
    return res;
  });
  RawConnection c(server.port());
  ASSERT_TRUE(c.Connected());
  c.Send("GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n");
  // The first piece arrives while the stream is still open.
  ASSERT_TRUE(c.ReadUntil("first\n", 10s)) << c.Received();
  EXPECT_EQ(c.Received().find("second"), std::string::npos);
  EXPECT_EQ(c.Received().find("Content-Encoding"), std::string::npos);
  release->set_value();
  // The end of the body is marked by the last (empty) chunk.
  ASSERT_TRUE(c.ReadUntil("\r\n0\r\n\r\n", 10s)) << c.Received();
  EXPECT_EQ(c.DechunkedBodySoFar(), "first\nsecond\n");
}

// A stream looks whether its client is still there, without writing, until
// it sees it gone or 10 s pass: not gone while the client stays, gone
// within 2 s of its leaving.
template <class Server>
void clientLeavesSilentStream(bool reset) {
  auto verdict = std::make_shared<std::promise<bool>>();
  auto seen = verdict->get_future();
  TransportServer<Server> server([verdict](const Request&) {
    Response res;
    res.headers.emplace("Content-Type", "text/event-stream; charset=utf-8");
    res.stream = [verdict](StreamWriter& w) {
      w.Write("first\n");
      w.Flush();
      const auto until = std::chrono::steady_clock::now() + 10s;
      bool gone = false;
      while (!(gone = w.ClientGone()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
      verdict->set_value(gone);
    };
    return res;
  });
  auto c = std::make_unique<RawConnection>(server.port());
  ASSERT_TRUE(c->Connected());
  c->Send("GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(c->ReadUntil("first\n", 10s)) << c->Received();
  // Connected and silent: not taken for gone.
  EXPECT_EQ(seen.wait_for(500ms), std::future_status::timeout);
  if (reset) c->Abort();
  c.reset();
  ASSERT_EQ(seen.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

TEST(Transport, StreamSeesTheClientLeaveWithoutWriting) {
  // The client's two ways out: an orderly close, and a reset as a vanished
  // client's system sends; on cpp-httplib's server and on the guarded one.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    {
      SCOPED_TRACE("cpp-httplib server");
      clientLeavesSilentStream<httplib::Server>(reset);
    }
    {
      SCOPED_TRACE("guarded server");
      clientLeavesSilentStream<GuardedServer>(reset);
    }
  }
}

TEST(Transport, HandlerExceptionBecomesPlain500) {
  TransportServer server([](const Request&) -> Response { throw std::runtime_error("boom"); });
  auto reply = testsupport::Get(server.port(), "/x");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "{\"error\":\"Falha interna\"}\n");
}

TEST(GrowingTaskQueue, NeverRunsOutOfWorkers) {
  // More jobs that block than any fixed pool would have: all must run at
  // the same time, or the last one would never start.
  constexpr int kJobs = 40;
  GrowingTaskQueue q;
  std::atomic<int> running{0};
  std::promise<void> all;
  auto allStarted = all.get_future().share();
  std::promise<void> gate;
  auto open = gate.get_future().share();
  for (int i = 0; i < kJobs; ++i) {
    q.enqueue([&, open] {
      if (++running == kJobs) all.set_value();
      open.wait_for(30s);
    });
  }
  EXPECT_EQ(allStarted.wait_for(30s), std::future_status::ready);
  gate.set_value();
  q.shutdown();  // joins every worker
  EXPECT_EQ(running.load(), kJobs);
}

TEST(GrowingTaskQueue, SurvivesThrowingJobsAndRunsEverything) {
  std::atomic<int> done{0};
  {
    GrowingTaskQueue q;
    for (int i = 0; i < 100; ++i)
      q.enqueue([&, i] {
        ++done;
        if (i % 3 == 0) throw std::runtime_error("job failed");
      });
    q.shutdown();
  }
  EXPECT_EQ(done.load(), 100);
}

}  // namespace
}  // namespace limpera::http
