#pragma once
// The one request handler: every request of every transport (loopback
// server, window shell, tests) passes through it.
#include <memory>
#include <optional>

#include "http/request.h"
#include "http/response.h"
#include "session/app_state.h"
#include "api/routes.h"

namespace limpera::api {

// Order of checks: more than one Host header (400), the Host header (403),
// a Content-Encoding header (415: a compressed body would be inflated
// before anything could refuse it), OPTIONS (405), then for "/api/…" a
// state-changing request from another origin (403) and the access token
// (401), for "/" the token unless on the private channel (a small page
// saying where the address is, 401); then the POST body, the route table
// (routes.h; 404 when nothing matches) and the page's other files. Every
// reply but the 405 carries the security headers (security_headers.h). An
// exception from a route becomes a 500 reply and the log line "Erro na
// rota <path>: <what>". Holds nothing mutable; safe to call from many
// threads at once. Never throws.
struct FrontDoor {
  std::shared_ptr<session::AppState> state;
  // The API routes served; the program's table unless a test substitutes one.
  std::span<const Route> routes = Routes();
  // The run mode's owner of the maintenance run (run/run_owner.h); must
  // outlive every request. None: the start endpoint refuses to start.
  run::RunOwner* runs = nullptr;

  http::Response operator()(const http::Request& req) const;

  // The reply to a request that is refused on its request line and headers
  // alone — every check above that comes before the body — or nothing
  // when the request goes on to what it asked for. The body (if any) is not
  // looked at, so a transport can ask before reading it; operator() gives
  // the same reply for the whole request. Never throws.
  std::optional<http::Response> RefusalBeforeBody(const http::Request& head) const;
};

}  // namespace limpera::api
