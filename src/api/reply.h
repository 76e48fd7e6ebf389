#pragma once
// Writing replies: JSON the way every API reply is written.
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pg_error.h"
#include "http/response.h"

namespace limpera::api {

// Compact JSON (keys in byte order, no HTML escaping, no final newline),
// with "Content-Type: application/json; charset=utf-8" and
// "Cache-Control: no-store". A value that cannot be encoded (a number that
// is not finite) gives 500 with the plain text {"error":"Falha interna"}.
http::Response WriteJSON(int status, const nlohmann::json& value);

// {"error": message} with the given status.
http::Response ErrorReply(int status, std::string_view message);

// {"ok": false, "error": message}: an endpoint saying no, sent as any JSON
// reply (status 200); the page shows the message.
nlohmann::json Refusal(std::string_view message);

// A connection or statement that failed: the friendly words for the user
// (db::FriendlyConnError) as "error", and the client library's own text as
// "detail" for whoever has to find out what went wrong.
nlohmann::json ConnectionRefusal(const db::pg::Error& err);

}  // namespace limpera::api
