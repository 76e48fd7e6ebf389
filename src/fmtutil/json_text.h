#pragma once
// JSON as this program writes it: object keys in ascending byte order (the
// default nlohmann::json object), no HTML escaping, no final newline.
// Invalid UTF-8 in texts (they may come from the database) is replaced with
// U+FFFD instead of failing.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace limpera::fmtutil {

// Compact form, as replies and settings files use. Nothing when the value
// holds a number that is not finite (JSON has no form for it).
std::optional<std::string> ToCompactJSON(const nlohmann::json& value);

// Indented by two blanks per level, as report files use. Nothing on the
// same condition as ToCompactJSON.
std::optional<std::string> ToIndentedJSON(const nlohmann::json& value);

}  // namespace limpera::fmtutil
