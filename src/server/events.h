#pragma once
// The server-sent event stream, GET /api/events.
#include <chrono>

#include "http/response.h"
#include "server/app_state.h"
#include "server/routes.h"

namespace limpera::server {

// Seconds of silence after which the stream sends ": ping\n\n": 15 s.
// Test-only: LIMPERA_TEST_PING_MS (read once) shortens it.
std::chrono::milliseconds pingInterval();

// Subscribes and returns a streamed reply ("text/event-stream"); the
// subscription ends with the stream.
http::Response eventStream(AppState& state, const RouteContext& ctx);

// The stream's body: "retry: 2000\n\n", then one "event: <type>\ndata:
// <json>\n\n" per envelope and ": ping\n\n" after `ping` of silence, until
// a write fails or the queue is interrupted (server closing).
void runEventStream(SubscriberQueue& queue, http::StreamWriter& out, std::chrono::milliseconds ping);

}  // namespace limpera::server
