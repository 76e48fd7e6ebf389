#include "http/body.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace limpera::http {
namespace {

using nlohmann::json;

const json* field(const json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A JSON number truncated toward zero; nothing when it does not fit.
std::optional<std::int64_t> truncated(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // -2^63 is representable; 2^63 is not.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string BodyStr(const json& body, std::string_view key, std::string_view def) {
  const json* v = field(body, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(def);
}

bool BodyBool(const json& body, std::string_view key, bool def) {
  const json* v = field(body, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return def;
}

double BodyFloat(const json& body, std::string_view key, double def) {
  const json* v = field(body, key);
  if (!v) return def;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return parseFloat(v->get_ref<const std::string&>()).value_or(def);
  return def;
}

std::int64_t BodyInt(const json& body, std::string_view key, std::int64_t def) {
  const json* v = field(body, key);
  if (!v) return def;
  if (v->is_number()) return truncated(*v).value_or(def);
  if (v->is_string()) return parseInt(v->get_ref<const std::string&>()).value_or(def);
  return def;
}

StrictValue<double> BodyFloatStrict(const json& body, std::string_view key, double def) {
  const json* v = field(body, key);
  if (!v) return {def, true};
  if (v->is_number()) return {v->get<double>(), true};
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return {def, true};
    if (auto d = parseFloat(s)) return {*d, true};
  }
  return {0, false};
}

StrictValue<std::int64_t> BodyIntStrict(const json& body, std::string_view key, std::int64_t def) {
  const json* v = field(body, key);
  if (!v) return {def, true};
  if (v->is_number()) {
    if (auto i = truncated(*v)) return {*i, true};
    return {0, false};
  }
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return {def, true};
    if (auto i = parseInt(s)) return {*i, true};
  }
  return {0, false};
}

std::int64_t IntOr(const json& value, std::int64_t def) {
  if (value.is_number()) return truncated(value).value_or(def);
  return def;
}

}  // namespace limpera::http
