// The Server type in this process: binding, serving, closing.
#include "app/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "support/data_folder.h"
#include "support/http_client.h"

namespace limpera::app {
namespace {

using namespace std::chrono_literals;

// A server whose stores live in a folder of the test binary's own.
std::expected<std::unique_ptr<Server>, std::string> launch(const std::string& host, int port) {
  static const testsupport::DataFolder data;
  return Server::Launch(host, port, session::StoresIn(data.Path()), nullptr);
}

// Serves on a thread; Close() and join on every way out.
struct Serving {
  std::unique_ptr<Server> server;
  std::future<std::expected<void, std::string>> result;
  explicit Serving(std::unique_ptr<Server> s) : server(std::move(s)) {
    result = std::async(std::launch::async, [this] { return server->Serve(); });
  }
  ~Serving() {
    server->Close();
    result.wait();
  }
};

TEST(Server, PortZeroBindsAFreePortAndURLNamesLoopback) {
  auto s = launch("127.0.0.1", 0);
  ASSERT_TRUE(s) << s.error();
  const int port = (*s)->Port();
  EXPECT_GT(port, 0);
  EXPECT_EQ((*s)->URL(), "http://127.0.0.1:" + std::to_string(port) + "/?t=" + (*s)->State()->Token());
  Serving serving(std::move(*s));
  auto r = testsupport::Get(port, "/api/meta", {{"X-Auth-Token", serving.server->State()->Token()}});
  EXPECT_EQ(r.status, 200) << r.error;
}

// The printed address is one that reaches the listener and passes the
// host check; where it listens is named as bound.
TEST(Server, URLReachesTheBoundAddress) {
  struct Case {
    const char* host;
    const char* urlHost;
    const char* bound;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", true},
      {"0.0.0.0", "127.0.0.1", "0.0.0.0", false},
      {"::1", "[::1]", "[::1]", true},
  };
  for (const auto& c : cases) {
    auto s = launch(c.host, 0);
    if (!s && std::string(c.host) == "::1") {
      std::cerr << "no IPv6 loopback here: " << s.error() << "\n";
      continue;
    }
    ASSERT_TRUE(s) << c.host << ": " << s.error();
    const std::string port = std::to_string((*s)->Port());
    EXPECT_EQ((*s)->URL(), "http://" + std::string(c.urlHost) + ":" + port + "/?t=" + (*s)->State()->Token()) << c.host;
    EXPECT_EQ((*s)->BoundAddress(), std::string(c.bound) + ":" + port) << c.host;
    EXPECT_EQ((*s)->Loopback(), c.loopback) << c.host;
  }
}

TEST(Server, PortInUseIsAnErrorNamingTheAddress) {
  auto first = launch("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error();
  auto second = launch("127.0.0.1", (*first)->Port());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("127.0.0.1:" + std::to_string((*first)->Port())), std::string::npos) << second.error();
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
}

TEST(Server, CloseBeforeServeAndTwiceIsFine) {
  auto s = launch("127.0.0.1", 0);
  ASSERT_TRUE(s);
  (*s)->Close();
  (*s)->Close();
  EXPECT_TRUE((*s)->Serve().has_value());  // returns at once: already closed
}

TEST(Server, CloseEndsOpenStreamsPromptly) {
  auto s = launch("127.0.0.1", 0);
  ASSERT_TRUE(s);
  const int port = (*s)->Port();
  const std::string token = (*s)->State()->Token();
  auto server = std::move(*s);
  auto served = std::async(std::launch::async, [&] { return server->Serve(); });

  std::vector<std::unique_ptr<testsupport::RawConnection>> streams;
  for (int i = 0; i < 16; ++i) {
    auto c = std::make_unique<testsupport::RawConnection>(port);
    ASSERT_TRUE(c->Connected());
    c->Send("GET /api/events?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(c->ReadUntil("retry: 2000", 10s));
    streams.push_back(std::move(c));
  }
  // Other requests still get answered with every stream open.
  EXPECT_EQ(testsupport::Get(port, "/api/meta?t=" + token).status, 200);

  auto closing = std::async(std::launch::async, [&] { server->Close(); });
  // Well under the 15 s ping: the streams are ended, not waited out.
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  for (auto& c : streams) EXPECT_TRUE(c->ReadUntilClosed(10s));
}

TEST(Server, ShutdownCallbackClosesTheServer) {
  auto s = launch("127.0.0.1", 0);
  ASSERT_TRUE(s);
  auto server = std::move(*s);
  server->State()->SetOnShutdown(server->CloseCallback());
  const int port = server->Port();
  auto served = std::async(std::launch::async, [&] { return server->Serve(); });
  auto r = testsupport::Post(port, "/api/shutdown", "", {{"X-Auth-Token", server->State()->Token()}});
  EXPECT_EQ(r.body, R"({"ok":true})");
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
}

TEST(Server, CloseCallbackOutlivingTheServerDoesNothing) {
  std::function<void()> callback;
  {
    auto s = launch("127.0.0.1", 0);
    ASSERT_TRUE(s);
    callback = (*s)->CloseCallback();
  }
  callback();  // the server is gone: must not touch it
  SUCCEED();
}

}  // namespace
}  // namespace limpera::app
