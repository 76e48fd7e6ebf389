/*
 * Turns decoded JSON values into plain integers and strings; the readers with a default build on
 * the ones without, so the range and kind rules sit in one place.
 */
#include "fmtutil/json_read.h"

#include <cmath>
#include <cstdint>

#include "fmtutil/json_text.h"

namespace limpera::fmtutil {

using nlohmann::json;

std::optional<std::int64_t> TruncatedInt(const json& v) {
  // nlohmann also counts unsigned values as integers, so they are kept out here; otherwise 2^63
  // would come back negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    // Truncation comes first, so -0.5 reads as 0. NaN fails both comparisons and the negated test
    // rejects it, keeping the cast below defined.
    const double d = std::trunc(v.get<double>());
    // -2^63 is representable; 2^63 is not.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::int64_t IntOr(const json& value, std::int64_t def) { return TruncatedInt(value).value_or(def); }

std::string ToStr(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string StrOr(const json& value, std::string_view def) {
  std::string s = ToStr(value);
  return s.empty() ? std::string(def) : s;
}

std::expected<json, std::string> ParseJSONObject(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  json v = std::move(*parsed);
  if (!v.is_object()) return std::unexpected(std::string("esperado um objeto JSON"));
  return v;
}

}  // namespace limpera::fmtutil
