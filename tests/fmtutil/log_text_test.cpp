// Names and statements from outside, written into log lines.
#include <gtest/gtest.h>

#include <string>

#include "fmtutil/log_text.h"

namespace limpera::fmtutil {
namespace {

TEST(LogSafe, OrdinaryTextUnchangedLineBreaksEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\"public\".\"pedidos\"", "\"public\".\"pedidos\""},  // quotes stay: the text reads as it is
      {"ação çedilha", "ação çedilha"},
      {"", ""},
      {"a\nb", "a\\nb"},
      {"a\r\n[2026-12-15 10:00:00] [info] forjada", "a\\r\\n[2026-12-15 10:00:00] [info] forjada"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},  // so that an escape in the output is never ambiguous
      {"cut \xc3", "cut \\xc3"},         // a character cut in half
      {"line\u2028sep", "line\\u2028sep"},
      {"c1\u0085", "c1\\u0085"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.in), c.out) << c.in;
}

TEST(LogSafe, QuotesEscapedOnlyWhenAsked) {
  std::string quoted;
  AppendEscaped(quoted, "a\"b\n", true);
  EXPECT_EQ(quoted, "a\\\"b\\n");
  std::string plain;
  AppendEscaped(plain, "a\"b\n", false);
  EXPECT_EQ(plain, "a\"b\\n");
}

}  // namespace
}  // namespace limpera::fmtutil
