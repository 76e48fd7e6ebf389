/*
 * Copies a text with its edges stripped or its capitals lowered, comparing plain bytes so the
 * process locale has no say.
 */
#include "fmtutil/trim.h"

namespace limpera::fmtutil {

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  // Empty or all-blank text ends here, so `last` always exists.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace limpera::fmtutil
