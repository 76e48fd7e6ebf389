/*
 * Looks a key up in an object and copies its value into the caller's variable when the JSON kind
 * fits. Null and absent keys count as success and leave the variable alone, so the caller's
 * defaults stand. A wrong kind or an integer out of range comes back as an error message, also
 * with the variable untouched.
 */
#include "settings/json_fields.h"

#include <limits>


namespace limpera::settings {
namespace {

using json = nlohmann::json;

const json* find(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::unexpected<std::string> wrongKind(std::string_view key, std::string_view expected, const json& v) {
  // The library names whole and fractional values alike, so 5432.5 in an integer field gives
  // "esperado número inteiro, encontrado number".
  return std::unexpected("campo \"" + std::string(key) + "\": esperado " + std::string(expected) + ", encontrado " +
                         v.type_name());
}

template <typename Int>
std::expected<void, std::string> readInt(const json& obj, std::string_view key, Int& out) {
  const json* v = find(obj, key);
  if (!v) return {};
  // Must come before the signed test, which accepts unsigned values too: one above the int64 range
  // would wrap when read as signed.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // For int, 2147483647 passes and 2147483648 is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return wrongKind(key, "inteiro menor", *v);
    out = static_cast<Int>(u);
    return {};
  }
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
      return wrongKind(key, "inteiro menor", *v);
    }
    out = static_cast<Int>(i);
    return {};
  }
  return wrongKind(key, "número inteiro", *v);
}

}  // namespace

std::expected<void, std::string> ReadField(const json& obj, std::string_view key, std::string& out) {
  const json* v = find(obj, key);
  if (!v) return {};
  if (!v->is_string()) return wrongKind(key, "texto", *v);
  out = v->get<std::string>();
  return {};
}

std::expected<void, std::string> ReadField(const json& obj, std::string_view key, bool& out) {
  const json* v = find(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return wrongKind(key, "true/false", *v);
  out = v->get<bool>();
  return {};
}

std::expected<void, std::string> ReadField(const json& obj, std::string_view key, double& out) {
  const json* v = find(obj, key);
  if (!v) return {};
  // Whole numbers pass too: 10 is read as 10.0.
  if (!v->is_number()) return wrongKind(key, "número", *v);
  out = v->get<double>();
  return {};
}

std::expected<void, std::string> ReadField(const json& obj, std::string_view key, int& out) {
  return readInt(obj, key, out);
}

std::expected<void, std::string> ReadField(const json& obj, std::string_view key, std::int64_t& out) {
  return readInt(obj, key, out);
}

}  // namespace limpera::settings
