#pragma once
// Percent-decoding of one path segment.
#include <optional>
#include <string>
#include <string_view>

namespace limpera::http {

// Decodes "%XX" escapes ("+" stays a plus). Nothing when a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> UnescapePathSegment(std::string_view s);

}  // namespace limpera::http
