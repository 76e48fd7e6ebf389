#pragma once
// The server-sent event stream, GET /api/events.
#include <chrono>

#include "http/response.h"
#include "session/app_state.h"
#include "api/routes.h"

namespace limpera::api {

// Seconds of silence after which the stream sends ": ping\n\n": 15 s.
// Test-only: LIMPERA_TEST_PING_MS (read once) shortens it.
std::chrono::milliseconds PingInterval();

// Subscribes and returns a streamed reply ("text/event-stream"); the
// subscription ends with the stream.
http::Response EventStream(session::AppState& state, const RouteContext& ctx);

// The stream's body: "retry: 2000\n\n", then one "event: <type>\ndata:
// <json>\n\n" per envelope and ": ping\n\n" after `ping` of silence, until
// a write fails, the writer reports the client gone (looked at about every
// second of silence, without writing) or the queue is interrupted (server
// closing).
void RunEventStream(session::SubscriberQueue& queue, http::StreamWriter& out, std::chrono::milliseconds ping);

}  // namespace limpera::api
