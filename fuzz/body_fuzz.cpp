// The POST body as the routes see it: decoding (ReadBody), the field
// readers, and writing a decoded table back out as a reply would.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "fmtutil/json_read.h"
#include "fmtutil/json_text.h"
#include "http/body.h"
#include "http/request.h"
#include "api/read_body.h"

using limpera::fuzz::Require;
using nlohmann::json;

namespace {

// What one field reads as through every reader; the strict and lenient
// readers must agree on every value both accept.
void readField(const json& body, const std::string& key) {
  constexpr double kFloatDef = 7.5;
  constexpr std::int64_t kIntDef = -7;
  const double f = limpera::http::BodyFloat(body, key, kFloatDef);
  const std::int64_t i = limpera::http::BodyInt(body, key, kIntDef);
  const auto fs = limpera::http::BodyFloatStrict(body, key, kFloatDef);
  const auto is = limpera::http::BodyIntStrict(body, key, kIntDef);
  (void)limpera::http::BodyStr(body, key, "d");
  (void)limpera::http::BodyBool(body, key, false);

  // Whatever a client sends, the numbers handed to a route are finite: a
  // route that stores one and later writes it must still be able to reply.
  Require(std::isfinite(f), "bodyFloat gave a value that is not finite");
  Require(std::isfinite(fs.value), "bodyFloatStrict gave a value that is not finite");

  const auto it = body.find(key);
  const bool emptyText = it != body.end() && it->is_string() && it->get_ref<const std::string&>().empty();
  if (fs.ok && !emptyText) Require(fs.value == f, "bodyFloatStrict and bodyFloat disagree");
  if (is.ok && !emptyText) Require(is.value == i, "bodyIntStrict and bodyInt disagree");
  if (!fs.ok) Require(fs.value == 0, "a refused strict float is not 0");
  if (!is.ok) Require(is.value == 0, "a refused strict integer is not 0");
  if (it != body.end()) (void)limpera::fmtutil::IntOr(*it, kIntDef);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  limpera::http::Request req;
  req.method = "POST";
  req.path = "/api/run";
  req.body.assign(reinterpret_cast<const char*>(data), size);

  const json body = limpera::api::ReadBody(req);
  Require(body.is_object(), "readBody gave something other than an object");

  readField(body, "");
  readField(body, "missing");
  for (const auto& [key, value] : body.items()) readField(body, key);

  // A decoded body written back out reads as the same table, or is refused
  // as a whole (a number without a JSON form); it never writes broken JSON.
  if (auto text = limpera::fmtutil::ToCompactJSON(body)) {
    const json again = json::parse(*text, nullptr, false);
    Require(!again.is_discarded(), "compact output is not JSON");
    Require(again == body, "compact output does not read back as the same table");
  }
  if (auto text = limpera::fmtutil::ToIndentedJSON(body)) {
    const json again = json::parse(*text, nullptr, false);
    Require(again == body, "indented output does not read back as the same table");
  }
  return 0;
}
