// Where the JSON this program writes differs from what nlohmann's own
// dump(indent, ' ', false, error_handler_t::replace) gives for the same
// value. These differences are why fmtutil's writer is its own: if one of
// these cases ever reads the same from both, that part of the writer can
// go back to the library.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "fmtutil/json_text.h"

namespace limpera::fmtutil {
namespace {

using nlohmann::json;

std::string libraryText(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

TEST(JsonTextDifferences, NumbersAndBrokenTextAreWrittenOurWay) {
  struct Case {
    const char* name;
    json value;
    std::string ours, library;
  } cases[] = {
      // A whole double is written as the integer it is; plain decimals up to
      // 1e21 and a two-digit exponent is not padded.
      {"whole double", 100.0, "100", "100.0"},
      {"large whole double", 1e20, "100000000000000000000", "1e+20"},
      {"tiny", 1e-7, "1e-7", "1e-07"},
      // Invalid UTF-8: one U+FFFD per byte that starts no valid sequence,
      // also for the bytes of a cut-off sequence, where the library writes
      // one for the whole cut-off prefix.
      {"cut-off sequence before text", std::string("\xE2\x82" "A"), "\"\xEF\xBF\xBD\xEF\xBF\xBD" "A\"",
       "\"\xEF\xBF\xBD" "A\""},
      {"cut-off 4-byte sequence", std::string("\xF0\x9F\x98"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    auto ours = ToCompactJSON(c.value);
    ASSERT_TRUE(ours) << c.name;
    EXPECT_EQ(*ours, c.ours) << c.name;
    EXPECT_EQ(libraryText(c.value), c.library) << c.name;
  }
}

// A number that is not finite has no JSON form: the library writes null,
// ours refuses the whole value, so no reply or report silently loses one.
TEST(JsonTextDifferences, NonFiniteNumbersAreRefusedNotNulled) {
  for (const double x : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const json v = {{"x", x}};
    EXPECT_FALSE(ToCompactJSON(v));
    EXPECT_FALSE(ToIndentedJSON(v));
    EXPECT_EQ(libraryText(v), R"({"x":null})");
  }
}

// Where they agree (key order, no HTML escaping, the two-blank indent,
// control characters other than \b and \f), the same text.
TEST(JsonTextDifferences, EverythingElseReadsTheSame) {
  const json v = {{"b", {1, 2}}, {"a", "<a href='x'>&</a>\x01\n"}, {"c", json::object()}, {"d", json::array()}};
  EXPECT_EQ(*ToCompactJSON(v), libraryText(v));
  EXPECT_EQ(*ToIndentedJSON(v), v.dump(2, ' ', false, json::error_handler_t::replace));
}

}  // namespace
}  // namespace limpera::fmtutil
