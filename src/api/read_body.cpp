#include "api/read_body.h"

#include "fmtutil/json_text.h"

namespace limpera::api {

nlohmann::json ReadBody(const http::Request& req) {
  if (req.body.size() > kMaxBodyBytes) return nlohmann::json::object();
  auto parsed = fmtutil::ParseJSON(req.body);
  if (!parsed || !parsed->is_object()) return nlohmann::json::object();
  return std::move(*parsed);
}

}  // namespace limpera::api
