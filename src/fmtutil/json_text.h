#pragma once
// JSON as this program writes it: object keys in ascending byte order (the
// default nlohmann::json object), no HTML escaping, no final newline.
// Invalid UTF-8 in texts (they may come from the database) is replaced with
// U+FFFD instead of failing.
//
// Reading is bounded too: JSON that comes from a file or a request is parsed
// with ParseJSON, which refuses nesting deeper than kMaxJSONDepth before
// anything is built, so no later walk over a value (copy, compare, write)
// can run out of stack on hostile input.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace limpera::fmtutil {

// Deepest nesting of arrays and objects accepted from outside. Reports and
// settings are a handful of levels deep; 256 leaves room for anything sane.
inline constexpr std::size_t kMaxJSONDepth = 256;

// Deepest nesting the writers accept: above kMaxJSONDepth, so a document read
// from outside can still be wrapped in a reply, but bounded, so the recursive
// writer never goes deeper than this.
inline constexpr std::size_t kMaxWriteDepth = 2 * kMaxJSONDepth;

// Parses `text` as one JSON value. Error: "JSON aninhado além de <n> níveis"
// when arrays and objects nest deeper than `maxDepth` (checked before the
// value is built), otherwise the parser's message for invalid JSON.
std::expected<nlohmann::json, std::string> ParseJSON(std::string_view text, std::size_t maxDepth = kMaxJSONDepth);

// Compact form, as replies and settings files use. Nothing when the value
// holds a number that is not finite (JSON has no form for it) or nests
// deeper than kMaxWriteDepth.
std::optional<std::string> ToCompactJSON(const nlohmann::json& value);

// Indented by two blanks per level, as report files use. Nothing on the
// same condition as ToCompactJSON.
std::optional<std::string> ToIndentedJSON(const nlohmann::json& value);

}  // namespace limpera::fmtutil
