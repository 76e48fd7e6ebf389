// The event stream, driven through the handler with an in-memory writer.
#include "api/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/front_door.h"
#include "support/data_folder.h"

namespace limpera::api {
namespace {

using namespace std::chrono_literals;

// Collects what a stream writes; can be told to fail like a gone client, or
// to report the client gone as a socket that saw it leave does.
class MemoryWriter : public http::StreamWriter {
 public:
  bool Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (failing_) return false;
    text_.append(bytes);
    ++writes_;
    cv_.notify_all();
    return true;
  }
  bool Flush() override { return true; }
  bool ClientGone() override {
    std::lock_guard lock(mu_);
    ++asked_;
    return gone_;
  }

  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    failing_ = true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  int Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int writes_ = 0;
  bool failing_ = false;
  bool gone_ = false;
  int asked_ = 0;
};

http::Request eventsRequest(const session::AppState& s) {
  http::Request r;
  r.method = "GET";
  r.path = "/api/events";
  r.headers.emplace("Host", "localhost");
  r.query.emplace("t", s.Token());
  return r;
}

session::Envelope env(nlohmann::json j) { return std::make_shared<const nlohmann::json>(std::move(j)); }

TEST(EventStream, HeadersFirstBytesFramesAndEnd) {
  testsupport::DataFolder data;
  auto state = session::NewAppState(session::StoresIn(data.Path()));
  FrontDoor h{state};
  auto res = h(eventsRequest(*state));
  ASSERT_EQ(res.status, 200);
  ASSERT_TRUE(res.stream);
  EXPECT_EQ(res.headers.find("Content-Type")->second, "text/event-stream; charset=utf-8");
  EXPECT_EQ(res.headers.find("Cache-Control")->second, "no-store");
  EXPECT_EQ(state->SubscriberCount(), 1u);

  MemoryWriter out;
  std::thread streaming([&] { res.stream(out); });
  ASSERT_TRUE(out.WaitFor("retry: 2000\n\n", 10s));
  EXPECT_EQ(out.Text(), "retry: 2000\n\n");

  state->Broadcast(env({{"type", "cycle_started"}, {"t", 1.5}, {"cycle", 2}, {"note", "<&>"}}));
  state->Broadcast(env({{"type", ""}, {"x", 1}}));
  state->Broadcast(env({{"x", std::nan("")}}));  // not encodable: skipped
  state->Broadcast(env({{"type", 7}}));
  ASSERT_TRUE(out.WaitFor("event: msg\ndata: {\"type\":7}\n\n", 10s)) << out.Text();
  EXPECT_EQ(out.Text(),
            "retry: 2000\n\n"
            "event: cycle_started\ndata: {\"cycle\":2,\"note\":\"<&>\",\"t\":1.5,\"type\":\"cycle_started\"}\n\n"
            "event: msg\ndata: {\"type\":\"\",\"x\":1}\n\n"
            "event: msg\ndata: {\"type\":7}\n\n");

  // The server closing ends the stream and the subscription.
  state->BeginClosing();
  streaming.join();
  res = {};
  EXPECT_EQ(state->SubscriberCount(), 0u);
}

TEST(EventStream, PingsOnlyAfterSilence) {
  session::SubscriberQueue q;
  MemoryWriter out;
  std::thread streaming([&] { RunEventStream(q, out, 300ms); });
  // Events every 50 ms keep the stream from pinging.
  for (int i = 0; i < 10; ++i) {
    q.TryPut(env({{"type", "tick"}}));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(out.Text().find(": ping"), std::string::npos);
  ASSERT_TRUE(out.WaitFor(": ping\n\n", 10s));
  EXPECT_TRUE(out.Text().ends_with("event: tick\ndata: {\"type\":\"tick\"}\n\n: ping\n\n")) << out.Text();
  q.Interrupt();
  streaming.join();
}

TEST(EventStream, FailedWriteEndsTheStream) {
  session::SubscriberQueue q;
  MemoryWriter out;
  std::thread streaming([&] { RunEventStream(q, out, 50ms); });
  ASSERT_TRUE(out.WaitFor("retry", 10s));
  out.Fail();
  streaming.join();  // ends at the next ping or event without help
  SUCCEED();
}

TEST(EventStream, AGoneClientEndsTheStreamLongBeforeThePing) {
  session::SubscriberQueue q;
  MemoryWriter out;
  std::atomic<bool> ended{false};
  std::thread streaming([&] {
    RunEventStream(q, out, 1h);
    ended = true;
  });
  ASSERT_TRUE(out.WaitFor("retry", 10s));
  // A client still there keeps its stream through silence longer than one
  // look, and is sent nothing for being looked at.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(ended);
  EXPECT_GE(out.Asked(), 1);

  out.Leave();
  const auto left = std::chrono::steady_clock::now();
  while (!ended && std::chrono::steady_clock::now() - left < 5s) std::this_thread::sleep_for(10ms);
  const auto took = std::chrono::steady_clock::now() - left;
  if (!ended) q.Interrupt();  // so the thread can be joined either way
  streaming.join();
  EXPECT_LT(took, 2s);
  EXPECT_EQ(out.Text(), "retry: 2000\n\n");
}

TEST(EventStream, NoTokenNoSubscription) {
  testsupport::DataFolder data;
  auto state = session::NewAppState(session::StoresIn(data.Path()));
  FrontDoor h{state};
  auto r = eventsRequest(*state);
  r.query.clear();
  EXPECT_EQ(h(r).status, 401);
  EXPECT_EQ(state->SubscriberCount(), 0u);
}

}  // namespace
}  // namespace limpera::api
