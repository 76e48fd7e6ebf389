// Clients that hold connections, against the real executable over loopback:
// a trickling request is cut off, and one client cannot take every place.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "http/guarded_server.h"
#include "support/http_client.h"
#include "support/limpera_process.h"

namespace limpera {
namespace {

using namespace std::chrono_literals;
using testsupport::LimperaProcess;
using testsupport::RawConnection;

class SlowClients : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = LimperaProcess::Start();
    ASSERT_TRUE(p) << p.error();
    proc_ = std::move(*p);
  }
  std::string meta() const { return "GET /api/meta?t=" + proc_->Token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }
  std::unique_ptr<LimperaProcess> proc_;
};

TEST_F(SlowClients, ATricklingRequestIsCutOff) {
  RawConnection c(proc_->Port());
  ASSERT_TRUE(c.Connected());
  const auto start = std::chrono::steady_clock::now();
  const std::string endless = "GET /api/meta HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'x');
  // A byte every 400 ms: far inside the per-read time-out, never a whole request.
  bool closed = false;
  for (char ch : endless) {
    if (!c.Send(std::string(1, ch)) || c.ReadUntilClosed(400ms)) {
      closed = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start > 30s) break;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed) << "still open after " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_LT(took, http::ConnectionLimits{}.requestArrival + 4s);
  // At most a 400 for the request that never arrived; never its reply.
  EXPECT_TRUE(c.Received().empty() || c.Received().starts_with("HTTP/1.1 400 ")) << c.Received();
  EXPECT_EQ(c.Received().find("1.5.2"), std::string::npos) << c.Received();
  // The server goes on serving.
  auto r = testsupport::Get(proc_->Port(), "/api/meta", {{"X-Auth-Token", proc_->Token()}});
  EXPECT_EQ(r.status, 200) << r.error;
}

TEST_F(SlowClients, OneClientCannotHoldEveryPlace) {
  const std::size_t cap = http::ConnectionLimits{}.perClient;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < cap; ++i) {
    auto c = std::make_unique<RawConnection>(proc_->Port());
    ASSERT_TRUE(c->Connected()) << i;
    // Answered once (so it was let in), then the start of a request that
    // never ends holds it open.
    ASSERT_TRUE(c->Send(meta()));
    ASSERT_TRUE(c->ReadUntil("1.5.2\"}", 10s)) << i << ": " << c->Received();
    ASSERT_TRUE(c->Send("GET /api/meta HTTP/1.1\r\n"));
    held.push_back(std::move(c));
  }
  RawConnection over(proc_->Port());
  ASSERT_TRUE(over.Connected());
  over.Send(meta());
  ASSERT_TRUE(over.ReadUntilClosed(5s)) << over.Received();
  EXPECT_TRUE(over.Received().starts_with("HTTP/1.1 503 ")) << over.Received();
  EXPECT_NE(over.Received().find("\r\nConnection: close\r\n"), std::string::npos) << over.Received();

  // Another client address is still served.
  RawConnection other(proc_->Port(), "127.0.0.2");
  ASSERT_TRUE(other.Connected());
  other.Send(meta());
  EXPECT_TRUE(other.ReadUntil("1.5.2\"}", 5s)) << other.Received();

  // Once the holder lets go, the client is served again.
  held.clear();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = testsupport::Get(proc_->Port(), "/api/meta", {{"X-Auth-Token", proc_->Token()}}).status == 200;
    if (!served) std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(SlowClients, AbandonedEventStreamsFreeTheirPlacesAtOnce) {
  // Every place of this client taken by an event stream, then left by a
  // client that vanished (reset) or simply closed: the streams are silent,
  // so only the server looking at the sockets can free the places before
  // the keep-alive ping.
  const std::size_t cap = http::ConnectionLimits{}.perClient;
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (std::size_t i = 0; i < cap; ++i) {
    auto c = std::make_unique<RawConnection>(proc_->Port());
    ASSERT_TRUE(c->Connected()) << i;
    ASSERT_TRUE(c->Send("GET /api/events?t=" + proc_->Token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(c->ReadUntil("retry: 2000\n\n", 10s)) << i << ": " << c->Received();
    streams.push_back(std::move(c));
  }
  auto refused = testsupport::Get(proc_->Port(), "/api/meta", {{"X-Auth-Token", proc_->Token()}});
  ASSERT_EQ(refused.status, 503) << "the streams did not fill the places: " << refused.error;

  for (std::size_t i = 0; i < streams.size(); ++i)
    if (i % 2 == 0) streams[i]->Abort();
  streams.clear();
  const auto left = std::chrono::steady_clock::now();
  int status = 0;
  while (std::chrono::steady_clock::now() - left < 10s) {
    status = testsupport::Get(proc_->Port(), "/api/meta", {{"X-Auth-Token", proc_->Token()}}).status;
    if (status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  const auto took = std::chrono::steady_clock::now() - left;
  EXPECT_EQ(status, 200);
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace limpera
