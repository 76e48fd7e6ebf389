/*
 * Looks up one field of a decoded JSON body and converts it to the type asked for. Values of the
 * wanted JSON kind are taken directly, and the numeric readers also accept text, which must parse
 * to its very end. The lenient readers fold every failure into the default; the strict ones keep a
 * bad value apart from an absent one.
 */
#include "http/body.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "fmtutil/json_read.h"

namespace limpera::http {
namespace {

using nlohmann::json;

// The pointer leads into `body` and is good only while that stays unchanged. A key holding JSON
// null is found, so the strict readers refuse it instead of using the default.
const json* field(const json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  // from_chars takes a minus but no plus, so one plus is removed by hand; without the second test
  // "+-5" would read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Text left over is a failure, so "12a" and "1.5" are refused, as is a value past 64 bits.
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
  // from_chars accepts "inf" and "nan", hence the finite test.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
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
  // The number 2.9 reads as 2 here, while the text "2.9" gives `def`.
  if (v->is_number()) return fmtutil::TruncatedInt(*v).value_or(def);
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
    if (auto i = fmtutil::TruncatedInt(*v)) return {*i, true};
    // 1e300 is reported as bad here, where BodyInt would return `def`.
    return {0, false};
  }
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return {def, true};
    if (auto i = parseInt(s)) return {*i, true};
  }
  return {0, false};
}

}  // namespace limpera::http
