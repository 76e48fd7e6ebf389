#pragma once
// Decoding a POST body into the table the routes read.
#include <nlohmann/json.hpp>

#include "http/request.h"

namespace limpera::api {

// Largest body that is decoded; anything longer reads as empty.
inline constexpr std::size_t kMaxBodyBytes = 1'000'000;

// The body as a JSON object. Too long, nested deeper than
// fmtutil::kMaxJSONDepth, not JSON, or JSON that is not an object (a list,
// null, a number) → an empty object. Never throws.
nlohmann::json ReadBody(const http::Request& req);

}  // namespace limpera::api
