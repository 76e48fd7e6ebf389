#pragma once
// Names written as a double-quoted text with backslash escapes: the label of
// a table in the index phase, one of the forms a single-table target may
// take, and how the run's log lines quote texts.
#include <string>
#include <string_view>

namespace limpera::run {

// `s` in double quotes; `"` and `\` escaped with a backslash; control
// characters as \a \b \f \n \r \t \v or \xHH; DEL as \x7f; bytes that are
// not valid UTF-8 as \xHH; the non-printing code points U+0080–U+009F,
// U+00AD, U+2028 and U+2029 as \uHHHH. Everything else unchanged.
std::string QuoteEscaped(std::string_view s);

// QuoteEscaped(schema) + "." + QuoteEscaped(name). For ordinary names the
// same text as db::QualifiedName.
std::string EscapedTableLabel(std::string_view schema, std::string_view name);

}  // namespace limpera::run
