// GET /api/state while the run document holds many events.
//
//   bench_state_reply [events=10000] [replies=200]
//
// Prints the time and size of one reply, and shows that the event emitter
// never waits on a reader: the time one emit takes with no reader and with
// two threads requesting the state reply in a loop (median, p99, max), and
// how long a reader holds the session lock.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "http/request.h"
#include "api/session.h"
#include "session/app_state.h"
#include "run/run_context.h"
#include "session/run_info.h"
#include "platform/data_dir.h"

using namespace limpera;
using Clock = std::chrono::steady_clock;

namespace {

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double median, p99, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100], v.back()};
}

// A realistic mix: mostly monitor status texts, a table record now and then.
nlohmann::json payload(int i) {
  if (i % 50 == 0)
    return {{"table", "\"public\".\"orders_" + std::to_string(i) + "\""}, {"index", i}, {"count", 10000}};
  return {{"message", "Aguardando liberação de bloqueios... (" + std::to_string(i % 100) + ".5s)"}};
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int replies = argc > 2 ? std::atoi(argv[2]) : 200;
  char scratch[] = "/tmp/limpera-bench-state-XXXXXX";
  if (::mkdtemp(scratch)) ::setenv("LOCALAPPDATA", scratch, 1);  // no saved settings to read
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));

  auto state = session::NewAppState(session::StoresIn(platform::DataDir()));
  state->ReplaceRunInfo(session::RunInfo("loja", "completo", true));
  run::RunContext run(state);
  for (int i = 0; i < events; ++i) run.EmitEvent(i % 50 == 0 ? "table_started" : "table_status", payload(i));

  http::Request req;
  req.method = "GET";
  req.path = "/api/state";
  const nlohmann::json empty = nlohmann::json::object();
  const api::RouteContext ctx{req, empty, {}};

  std::vector<double> replyUs;
  std::size_t bytes = 0;
  for (int i = 0; i < replies; ++i) {
    const auto t0 = Clock::now();
    auto res = api::ApiState(*state, ctx);
    replyUs.push_back(us(Clock::now() - t0));
    bytes = res.body.size();
    if (res.status != 200) return 1;
  }
  const auto r = stats(replyUs);
  std::printf("state reply with %d events: %zu bytes, median %.2f ms, p99 %.2f ms, max %.2f ms\n", events, bytes,
              r.median / 1000, r.p99 / 1000, r.max / 1000);

  // Where the time goes: the run document's text alone.
  {
    const auto snap = state->RunInfoSnapshot();
    std::vector<double> textUs;
    for (int i = 0; i < replies; ++i) {
      const auto t0 = Clock::now();
      auto text = snap->ToJSONText();
      textUs.push_back(us(Clock::now() - t0));
    }
    const auto t = stats(textUs);
    std::printf("run_info text alone: median %.2f ms, max %.2f ms\n", t.median / 1000, t.max / 1000);
  }

  // Lock hold of a reader: the snapshot alone (lock, copy, release).
  std::vector<double> holdUs;
  for (int i = 0; i < replies; ++i) {
    const auto t0 = Clock::now();
    auto snap = state->RunInfoSnapshot();
    holdUs.push_back(us(Clock::now() - t0));
  }
  const auto h = stats(holdUs);
  std::printf("reader's hold of the session lock (snapshot): median %.2f us, max %.2f us\n", h.median, h.max);

  // Emit latency with and without readers hammering the state reply.
  auto emitRound = [&](int n) {
    std::vector<double> v;
    v.reserve(n);
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      run.EmitEvent("table_status", payload(i + 1));
      v.push_back(us(Clock::now() - t0));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return stats(v);
  };
  const auto quiet = emitRound(2000);
  std::atomic<bool> stop{false};
  std::atomic<long> served{0};
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; ++k)
    readers.emplace_back([&] {
      while (!stop) {
        auto res = api::ApiState(*state, ctx);
        served += res.status == 200;
      }
    });
  const auto busy = emitRound(2000);
  stop = true;
  for (auto& t : readers) t.join();
  std::printf("emit, no reader:        median %.2f us, p99 %.2f us, max %.2f us\n", quiet.median, quiet.p99, quiet.max);
  std::printf("emit, 2 readers (%ld replies meanwhile): median %.2f us, p99 %.2f us, max %.2f us\n", served.load(),
              busy.median, busy.p99, busy.max);
  return 0;
}
