#pragma once
// The API route table.
//
// Adding an endpoint:
//   1. Write its work in a file of its own group (api_<group>.cpp) with a
//      small header (api_<group>.h) declaring the route functions.
//   2. Add one line to the table in routes.cpp: method, path, whether the
//      path is a prefix, and the function.
// A route runs only after the host and token checks; a POST body has been
// decoded already (RouteContext::body). What a JsonRoute returns is sent as
// JSON with status 200, also when it reports {"ok": false, "error": …}.
// An exception escaping a route becomes a 500 reply and a log line; the
// program keeps serving. Routes run concurrently: share state only through
// AppState (see its locking rules).
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/response.h"
#include "session/app_state.h"

namespace limpera::run {
class RunOwner;
}  // namespace limpera::run

namespace limpera::api {

struct RouteContext {
  const http::Request& request;
  // The decoded POST body (ReadBody); an empty object for other methods.
  const nlohmann::json& body;
  // For a prefix route, the path after the prefix as the transport decoded
  // it ("/api/reports/" + rest); empty for exact routes.
  std::string_view rest;
  // Where a maintenance run is started (the run mode's); none: no run can
  // be started.
  run::RunOwner* runs = nullptr;

  // First value of a query parameter, or empty.
  std::string_view Query(std::string_view name) const { return request.QueryValue(name); }
};

// Returns the reply table (sent as JSON, status 200).
using JsonRoute = nlohmann::json (*)(session::AppState&, const RouteContext&);
// Builds the whole reply itself (status, headers, or a stream).
using RawRoute = http::Response (*)(session::AppState&, const RouteContext&);

struct Route {
  std::string_view method;
  std::string_view path;
  bool prefix = false;       // path matches as a prefix ("/api/reports/")
  JsonRoute json = nullptr;  // exactly one of json / raw is set
  RawRoute raw = nullptr;
};

std::span<const Route> Routes();

// The route of `routes` for this method and path, or nothing. Exact paths win over
// prefixes; matching is case-sensitive. `rest` receives the path after a
// matched prefix.
const Route* FindRoute(std::span<const Route> routes, std::string_view method, std::string_view path,
                       std::string_view& rest);

}  // namespace limpera::api
