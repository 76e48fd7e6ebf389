#include "server/handler.h"

#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "server/cross_origin.h"
#include "server/host_check.h"
#include "server/read_body.h"
#include "server/reply.h"
#include "server/routes.h"
#include "server/security_headers.h"
#include "server/static_files.h"
#include "server/token_page.h"

namespace limpera::server {
namespace {

bool readsOnly(std::string_view method) { return method == "GET" || method == "HEAD"; }

http::Response dispatchAPI(AppState& state, std::span<const Route> routes, const http::Request& req) {
  // A page of another origin never drives the API, token or not.
  if (!readsOnly(req.method) && FromAnotherOrigin(req)) return errorReply(403, "origem não permitida");
  if (!state.Authorized(req.Header("X-Auth-Token"), req.QueryValue("t"))) return errorReply(401, "não autorizado");
  try {
    const nlohmann::json body = req.method == "POST" ? readBody(req) : nlohmann::json::object();
    std::string_view rest;
    const Route* route = FindRoute(routes, req.method, req.path, rest);
    if (!route) return errorReply(404, "não encontrado");
    const RouteContext ctx{req, body, rest};
    if (route->raw) return route->raw(state, ctx);
    return writeJSON(200, route->json(state, ctx));
  } catch (const std::exception& e) {
    spdlog::info("Erro na rota {}: {}", req.path, e.what());
    return errorReply(500, std::string("Falha interna: ") + e.what());
  } catch (...) {
    spdlog::info("Erro na rota {}: {}", req.path, "falha desconhecida");
    return errorReply(500, "Falha interna: falha desconhecida");
  }
}

// The page holds the token, so it goes only to whoever already has it (the
// address the program prints carries it) or to the program's own window.
http::Response page(AppState& state, const http::Request& req) {
  if (req.privateChannel || state.Authorized(req.Header("X-Auth-Token"), req.QueryValue("t")))
    return sendPage(state.Token());
  return TokenNeededPage();
}

http::Response route(AppState& state, std::span<const Route> routes, const http::Request& req) {
  if (req.path == "/favicon.ico") return errorReply(404, "não encontrado");
  if (req.path == "/") return page(state, req);
  if (req.path.starts_with("/api/")) return dispatchAPI(state, routes, req);
  // Anything else is one of the page's own files or nothing.
  return sendAsset(req.path);
}

}  // namespace

http::Response handler::operator()(const http::Request& req) const {
  try {
    http::Response res;
    if (!allowedHost(req.Header("Host"))) {
      res = errorReply(403, "host inválido");
    } else if (req.method == "OPTIONS") {
      res.status = 405;
      return res;  // no body and no headers at all
    } else {
      res = route(*state, routes, req);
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

}  // namespace limpera::server
