#include "api/events.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "fmtutil/json_text.h"

namespace limpera::api {

std::chrono::milliseconds PingInterval() {
  static const std::chrono::milliseconds interval = [] {
    if (const char* v = std::getenv("LIMPERA_TEST_PING_MS"); v && *v) {
      char* end = nullptr;
      const long ms = std::strtol(v, &end, 10);
      if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(std::chrono::seconds(15));
  }();
  return interval;
}

namespace {
// How long the stream waits for an event before it looks whether the
// client is still there. An abandoned stream holds a connection place and
// a worker until it notices.
constexpr std::chrono::milliseconds kGoneCheck{1000};
}  // namespace

void RunEventStream(session::SubscriberQueue& queue, http::StreamWriter& out, std::chrono::milliseconds ping) {
  using Clock = std::chrono::steady_clock;
  if (!out.Write("retry: 2000\n\n") || !out.Flush()) return;
  std::string frame;  // reused for every event of this stream
  auto pingAt = Clock::now() + ping;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(pingAt - Clock::now());
    auto popped = queue.Pop(std::clamp(left, std::chrono::milliseconds(0), kGoneCheck));
    switch (popped.result) {
      case session::SubscriberQueue::Wait::Interrupted:
        return;
      case session::SubscriberQueue::Wait::TimedOut:
        if (Clock::now() < pingAt) {
          if (out.ClientGone()) return;
          break;
        }
        if (!out.Write(": ping\n\n") || !out.Flush()) return;
        pingAt = Clock::now() + ping;
        break;
      case session::SubscriberQueue::Wait::Got: {
        const nlohmann::json& env = *popped.envelope;
        auto data = fmtutil::ToCompactJSON(env);
        if (!data) break;  // not encodable: this stream skips it
        std::string_view name = "msg";
        if (auto it = env.find("type"); it != env.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
          name = it->get_ref<const std::string&>();
        frame.clear();
        frame.append("event: ").append(name).append("\ndata: ").append(*data).append("\n\n");
        if (!out.Write(frame) || !out.Flush()) return;
        pingAt = Clock::now() + ping;
        break;
      }
    }
  }
}

http::Response EventStream(session::AppState& state, const RouteContext&) {
  // The subscription lives exactly as long as the stream function: if the
  // reply is dropped unsent, destroying the function unsubscribes too.
  struct Subscription {
    explicit Subscription(std::shared_ptr<session::AppState> s) : state(std::move(s)), queue(state->Subscribe()) {}
    ~Subscription() { state->Unsubscribe(queue); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    std::shared_ptr<session::AppState> state;
    std::shared_ptr<session::SubscriberQueue> queue;
  };
  auto sub = std::make_shared<Subscription>(state.shared_from_this());

  http::Response res;
  res.headers.emplace("Content-Type", "text/event-stream; charset=utf-8");
  res.headers.emplace("Cache-Control", "no-store");
  res.headers.emplace("Connection", "close");
  res.stream = [sub](http::StreamWriter& out) { RunEventStream(*sub->queue, out, PingInterval()); };
  return res;
}

}  // namespace limpera::api
