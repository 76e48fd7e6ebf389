#pragma once
// Texts from outside (table and database names, other sessions' statements)
// made safe to write into a log line: a name with a line break must not
// start a line of its own.
#include <string>
#include <string_view>

namespace limpera::fmtutil {

// `s` with `\` escaped as "\\"; control characters as \a \b \f \n \r \t \v
// or \xHH; DEL as \x7f; bytes that are not valid UTF-8 as \xHH; the
// non-printing code points U+0080–U+009F, U+00AD, U+2028 and U+2029 as
// \uHHHH. When `quote` is set, `"` is escaped as \" too. Everything else
// unchanged, so an ordinary name reads as it is.
void AppendEscaped(std::string& out, std::string_view s, bool quote);

// AppendEscaped into a fresh text, `"` left as it is.
std::string LogSafe(std::string_view s);

}  // namespace limpera::fmtutil
