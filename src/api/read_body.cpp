/*
 * Decodes a request body into a JSON object, testing the size first so that oversized text is
 * never parsed.
 */
#include "api/read_body.h"

#include "fmtutil/json_read.h"

namespace limpera::api {

nlohmann::json ReadBody(const http::Request& req) {
  if (req.body.size() > kMaxBodyBytes) return nlohmann::json::object();
  auto parsed = fmtutil::ParseJSONObject(req.body);
  if (!parsed) return nlohmann::json::object();
  return std::move(*parsed);
}

}  // namespace limpera::api
