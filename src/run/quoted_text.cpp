/*
 * Wraps a name in double quotes, leaving the escaping to fmtutil, and joins two such names with a
 * dot as a label.
 */
#include "run/quoted_text.h"

#include "fmtutil/log_text.h"

namespace limpera::run {

std::string QuoteEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  fmtutil::AppendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string EscapedTableLabel(std::string_view schema, std::string_view name) {
  return QuoteEscaped(schema) + "." + QuoteEscaped(name);
}

}  // namespace limpera::run
