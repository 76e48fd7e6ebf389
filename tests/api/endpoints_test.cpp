#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "api/external.h"
#include "api/shutdown.h"
#include "api/front_door.h"
#include "support/data_folder.h"

namespace limpera::api {
namespace {

using namespace std::chrono_literals;

TEST(ExternalURL, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"https://example.com/x?y=1", "https://example.com/x?y=1"},
      {"  HTTPS://Example.com  ", "HTTPS://Example.com"},
      {"\thttp://127.0.0.1:8080/a\n", "http://127.0.0.1:8080/a"},
      {"http://[::1]:80/", "http://[::1]:80/"},
      {"http://user@host/", "http://user@host/"},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"http:/example.com", std::nullopt},
      {"http://", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://host:8x/", std::nullopt},
      {"http://exa mple.com", std::nullopt},
      {"http://example.com/\x01", std::nullopt},
      {"https//example.com", std::nullopt},
      {"junk", std::nullopt},
      {"", std::nullopt},
      {"-http://x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ExternalURL(c.in), c.want) << c.in;
}

TEST(ExternalOpen, RefusedUrlsAnswerTheMessage) {
  testsupport::DataFolder data;
  auto state = session::NewAppState(session::StoresIn(data.Path()));
  FrontDoor h{state};
  for (nlohmann::json body : {nlohmann::json{{"url", "file:///etc/passwd"}}, nlohmann::json{{"url", 42}},
                              nlohmann::json::object()}) {
    http::Request r;
    r.method = "POST";
    r.path = "/api/external/open";
    r.headers.emplace("Host", "127.0.0.1");
    r.headers.emplace("X-Auth-Token", state->Token());
    r.body = body.dump();
    auto res = h(r);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"error":"URL externa inválida.","ok":false})") << body.dump();
  }
}

TEST(Shutdown, RepliesFirstThenRunsTheCallbackLater) {
  testsupport::DataFolder data;
  auto state = session::NewAppState(session::StoresIn(data.Path()));
  std::promise<std::chrono::steady_clock::time_point> ran;
  auto ranAt = ran.get_future();
  std::atomic<int> calls{0};
  state->SetOnShutdown([&] {
    if (calls++ == 0) ran.set_value(std::chrono::steady_clock::now());
  });
  FrontDoor h{state};
  http::Request r;
  r.method = "POST";
  r.path = "/api/shutdown";
  r.headers.emplace("Host", "127.0.0.1");
  r.headers.emplace("X-Auth-Token", state->Token());
  const auto start = std::chrono::steady_clock::now();
  auto res = h(r);
  EXPECT_EQ(res.body, R"({"ok":true})");
  EXPECT_EQ(calls.load(), 0);  // not before the reply
  ASSERT_EQ(ranAt.wait_for(10s), std::future_status::ready);
  EXPECT_GE(ranAt.get() - start, kShutdownDelay);
}

TEST(Shutdown, ThrowingOrMissingCallbackIsHarmless) {
  testsupport::DataFolder data;
  auto state = session::NewAppState(session::StoresIn(data.Path()));
  std::promise<void> thrown;
  auto done = thrown.get_future();
  state->SetOnShutdown([&] {
    thrown.set_value();
    throw std::runtime_error("x");
  });
  FrontDoor h{state};
  http::Request r;
  r.method = "POST";
  r.path = "/api/shutdown";
  r.headers.emplace("Host", "127.0.0.1");
  r.headers.emplace("X-Auth-Token", state->Token());
  EXPECT_EQ(h(r).status, 200);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);  // the timer thread finishes without ending the process

  auto bare = session::NewAppState(session::StoresIn(data.Path()));
  FrontDoor h2{bare};
  r.headers.find("X-Auth-Token")->second = bare->Token();
  EXPECT_EQ(h2(r).status, 200);
  std::this_thread::sleep_for(300ms);
}

}  // namespace
}  // namespace limpera::api
