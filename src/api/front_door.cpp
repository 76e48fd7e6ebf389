#include "api/front_door.h"

#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "api/cross_origin.h"
#include "api/host_check.h"
#include "api/read_body.h"
#include "api/reply.h"
#include "api/routes.h"
#include "api/security_headers.h"
#include "api/static_files.h"
#include "api/token_page.h"

namespace limpera::api {
namespace {

bool readsOnly(std::string_view method) { return method == "GET" || method == "HEAD"; }

http::Response dispatchAPI(session::AppState& state, std::span<const Route> routes, run::RunOwner* runs,
                           const http::Request& req) {
  // A page of another origin never drives the API, token or not.
  if (!readsOnly(req.method) && FromAnotherOrigin(req)) return ErrorReply(403, "origem não permitida");
  if (!state.Authorized(req.Header("X-Auth-Token"), req.QueryValue("t"))) return ErrorReply(401, "não autorizado");
  try {
    const nlohmann::json body = req.method == "POST" ? ReadBody(req) : nlohmann::json::object();
    std::string_view rest;
    const Route* route = FindRoute(routes, req.method, req.path, rest);
    if (!route) return ErrorReply(404, "não encontrado");
    const RouteContext ctx{req, body, rest, runs};
    if (route->raw) return route->raw(state, ctx);
    return WriteJSON(200, route->json(state, ctx));
  } catch (const std::exception& e) {
    spdlog::info("Erro na rota {}: {}", req.path, e.what());
    return ErrorReply(500, std::string("Falha interna: ") + e.what());
  } catch (...) {
    spdlog::info("Erro na rota {}: {}", req.path, "falha desconhecida");
    return ErrorReply(500, "Falha interna: falha desconhecida");
  }
}

// The page holds the token, so it goes only to whoever already has it (the
// address the program prints carries it) or to the program's own window.
http::Response page(session::AppState& state, const http::Request& req) {
  if (req.privateChannel || state.Authorized(req.Header("X-Auth-Token"), req.QueryValue("t")))
    return SendPage(state.Token());
  return TokenNeededPage();
}

http::Response route(session::AppState& state, std::span<const Route> routes, run::RunOwner* runs,
                     const http::Request& req) {
  if (req.path == "/favicon.ico") return ErrorReply(404, "não encontrado");
  if (req.path == "/") return page(state, req);
  if (req.path.starts_with("/api/")) return dispatchAPI(state, routes, runs, req);
  // Anything else is one of the page's own files or nothing.
  return SendAsset(req.path);
}

}  // namespace

http::Response FrontDoor::operator()(const http::Request& req) const {
  try {
    http::Response res;
    if (!AllowedHost(req.Header("Host"))) {
      res = ErrorReply(403, "host inválido");
    } else if (req.method == "OPTIONS") {
      res.status = 405;
      return res;  // no body and no headers at all
    } else {
      res = route(*state, routes, runs, req);
    }
    AddSecurityHeaders(res);
    return res;
  } catch (...) {
    // Only allocation failures can get here; keep the transport alive.
    http::Response res;
    res.status = 500;
    res.headers.emplace("Content-Type", "text/plain; charset=utf-8");
    res.body = "{\"error\":\"Falha interna\"}\n";
    return res;
  }
}

}  // namespace limpera::api
