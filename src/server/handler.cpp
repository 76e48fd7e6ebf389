#include "server/handler.h"

#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "server/host_check.h"
#include "server/read_body.h"
#include "server/reply.h"
#include "server/routes.h"
#include "server/static_files.h"

namespace limpera::server {
namespace {

http::Response dispatchAPI(AppState& state, std::span<const Route> routes, const http::Request& req) {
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

}  // namespace

http::Response handler::operator()(const http::Request& req) const {
  try {
    if (!allowedHost(req.Header("Host"))) return errorReply(403, "host inválido");
    if (req.method == "OPTIONS") {
      http::Response res;
      res.status = 405;
      return res;
    }
    if (req.path == "/favicon.ico") return errorReply(404, "não encontrado");
    if (req.path == "/") return sendFile("index.html", state->Token());
    if (req.path == "/app.js" || req.path == "/styles.css") return sendFile(req.path, state->Token());
    if (req.path.starts_with("/api/")) return dispatchAPI(*state, routes, req);
    return errorReply(404, "não encontrado");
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
