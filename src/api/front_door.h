#pragma once
// The one request handler: every request of every transport (loopback
// server, window shell, tests) passes through it.
#include <memory>

#include "http/request.h"
#include "http/response.h"
#include "session/app_state.h"
#include "api/routes.h"

namespace limpera::api {

// Order of checks: Host header (403), OPTIONS (405), the front-end files
// ("/" only with the token or on the private channel, else a small page
// saying where the address is, 401), then for "/api/…" a state-changing
// request from another origin (403), the access token (401), the POST body,
// the route table (routes.h; 404 when nothing matches). Every reply but the
// 405 carries the security headers (security_headers.h). An exception from a route becomes a
// 500 reply and the log line "Erro na rota <path>: <what>". Holds nothing
// mutable; safe to call from many threads at once. Never throws.
struct FrontDoor {
  std::shared_ptr<session::AppState> state;
  // The API routes served; the program's table unless a test substitutes one.
  std::span<const Route> routes = Routes();
  // The run mode's owner of the maintenance run (run/run_owner.h); must
  // outlive every request. None: the start endpoint refuses to start.
  run::RunOwner* runs = nullptr;

  http::Response operator()(const http::Request& req) const;
};

}  // namespace limpera::api
