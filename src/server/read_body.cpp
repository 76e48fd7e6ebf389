/*
 * Turns a request body into a JSON object, giving an empty object for oversized, malformed or
 * non-object input.
 */
#include "server/read_body.h"

namespace limpera::server {

nlohmann::json readBody(const http::Request& req) {
  if (req.body.size() > kMaxBodyBytes) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

}  // namespace limpera::server
