#pragma once
// Readers of values already decoded from JSON (a field of a report file, a
// run event, a settings record). A value of an unexpected kind never throws:
// it reads as the default given.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace limpera::fmtutil {

// A JSON number truncated toward zero; nothing for any other value and for
// a number outside 64 bits.
std::optional<std::int64_t> TruncatedInt(const nlohmann::json& value);

// An integer → itself; a floating-point number → truncated toward zero;
// anything else (text, null, a number outside 64 bits, a discarded or
// absent value) → `def`. Pass `nlohmann::json()` for an absent field.
std::int64_t IntOr(const nlohmann::json& value, std::int64_t def);

// The value's text, or empty when it is not text.
std::string ToStr(const nlohmann::json& value);
// The value's text when it is non-empty text, else `def`.
std::string StrOr(const nlohmann::json& value, std::string_view def);

// Parses `text` as one JSON object (nesting bounded as ParseJSON). Error:
// ParseJSON's message, or "esperado um objeto JSON" for any other
// top-level value.
std::expected<nlohmann::json, std::string> ParseJSONObject(std::string_view text);

}  // namespace limpera::fmtutil
