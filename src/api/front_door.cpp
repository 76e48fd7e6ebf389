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

bool authorized(const session::AppState& state, const http::Request& req) {
  return state.Authorized(req.Header("X-Auth-Token"), req.QueryValue("t"));
}

// The refusals that need nothing but the request line and headers, in the
// order the front door applies them.
std::optional<http::Response> refusal(const session::AppState& state, const http::Request& req) {
  // Two Host headers name two hosts; whichever one a check read, another
  // layer could act on the other.
  if (req.headers.count("Host") > 1) return ErrorReply(400, "cabeçalho Host repetido");
  if (!AllowedHost(req.Header("Host"))) return ErrorReply(403, "host inválido");
  // No client of the program compresses what it sends, and the transport
  // would inflate such a body in memory before any route could refuse it:
  // a few hundred kilobytes of deflate become hundreds of megabytes.
  if (req.headers.contains("Content-Encoding")) return ErrorReply(415, "codificação de conteúdo não aceita");
  if (req.method == "OPTIONS") {
    http::Response res;
    res.status = 405;
    return res;  // no body and no headers at all
  }
  if (req.path.starts_with("/api/")) {
    // A page of another origin never drives the API, token or not.
    if (!readsOnly(req.method) && FromAnotherOrigin(req)) return ErrorReply(403, "origem não permitida");
    if (!authorized(state, req)) return ErrorReply(401, "não autorizado");
  } else if (req.path == "/") {
    // The page holds the token, so it goes only to whoever already has it
    // (the address the program prints carries it) or to the program's own
    // window.
    if (!req.privateChannel && !authorized(state, req)) return TokenNeededPage();
  }
  return std::nullopt;
}

http::Response dispatchAPI(session::AppState& state, std::span<const Route> routes, run::RunOwner* runs,
                           const http::Request& req) {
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

// A request that passed every check of refusal().
http::Response route(session::AppState& state, std::span<const Route> routes, run::RunOwner* runs,
                     const http::Request& req) {
  if (req.path == "/favicon.ico") return ErrorReply(404, "não encontrado");
  if (req.path == "/") return SendPage(state.Token());
  if (req.path.starts_with("/api/")) return dispatchAPI(state, routes, runs, req);
  // Anything else is one of the page's own files or nothing.
  return SendAsset(req.path);
}

http::Response internalFailure() {
  http::Response res;
  res.status = 500;
  res.headers.emplace("Content-Type", "text/plain; charset=utf-8");
  res.body = "{\"error\":\"Falha interna\"}\n";
  return res;
}

}  // namespace

std::optional<http::Response> FrontDoor::RefusalBeforeBody(const http::Request& head) const {
  try {
    auto res = refusal(*state, head);
    if (res && res->status != 405) AddSecurityHeaders(*res);
    return res;
  } catch (...) {
    // Only allocation failures can get here.
    return internalFailure();
  }
}

http::Response FrontDoor::operator()(const http::Request& req) const {
  if (auto refused = RefusalBeforeBody(req)) return std::move(*refused);
  try {
    http::Response res = route(*state, routes, runs, req);
    AddSecurityHeaders(res);
    return res;
  } catch (...) {
    // Only allocation failures can get here; keep the transport alive.
    return internalFailure();
  }
}

}  // namespace limpera::api
