/*
 * Turns JSON values into HTTP responses and builds the common bodies for errors and refusals.
 * ErrorReply goes through WriteJSON, while the two refusal builders return plain JSON and leave
 * the status to the caller.
 */
#include "api/reply.h"

#include "db/conn_errors.h"
#include "fmtutil/json_text.h"

namespace limpera::api {

http::Response WriteJSON(int status, const nlohmann::json& value) {
  http::Response res;
  auto text = fmtutil::ToCompactJSON(value);
  if (!text) {
    res.status = 500;
    res.headers.emplace("Content-Type", "text/plain; charset=utf-8");
    // Written by hand, because the encoder has just failed.
    res.body = "{\"error\":\"Falha interna\"}\n";
    return res;
  }
  res.status = status;
  res.headers.emplace("Content-Type", "application/json; charset=utf-8");
  // The size must be read before the text is moved into the body.
  res.headers.emplace("Content-Length", std::to_string(text->size()));
  res.headers.emplace("Cache-Control", "no-store");
  res.body = std::move(*text);
  return res;
}

http::Response ErrorReply(int status, std::string_view message) {
  return WriteJSON(status, nlohmann::json{{"error", message}});
}

nlohmann::json Refusal(std::string_view message) { return {{"ok", false}, {"error", message}}; }

nlohmann::json ConnectionRefusal(const db::pg::Error& err) {
  nlohmann::json reply = Refusal(db::FriendlyConnError(err));
  reply["detail"] = err.message;
  return reply;
}

}  // namespace limpera::api
