#include "fmtutil/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace limpera::fmtutil {
namespace {

using nlohmann::json;

TEST(CompactJSON, Encoding) {
  struct Case {
    const char* name;
    json value;
    const char* want;
  } cases[] = {
      {"sorted keys", json{{"b", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"b":1})"},
      {"no html escaping", json{{"t", "<a>&</a>"}}, R"({"t":"<a>&</a>"})"},
      {"whole double without fraction", json{{"x", 100.0}}, R"({"x":100})"},
      {"shortest double", json{{"x", 0.1}}, R"({"x":0.1})"},
      {"large whole double", json{{"x", 1e20}}, R"({"x":100000000000000000000})"},
      {"exponent form", json{{"x", 1e21}}, R"({"x":1e+21})"},
      {"tiny", json{{"x", 1e-7}}, R"({"x":1e-7})"},
      {"negative", json{{"x", -2.5}}, R"({"x":-2.5})"},
      {"integers", json{{"i", -42}, {"u", 18446744073709551615ULL}}, R"({"i":-42,"u":18446744073709551615})"},
      {"null, bool, empty", json{{"n", nullptr}, {"b", false}, {"l", json::array()}, {"o", json::object()}},
       R"({"b":false,"l":[],"n":null,"o":{}})"},
      {"escapes", json{{"s", "a\"b\\c\nd\te\x01"}}, R"({"s":"a\"b\\c\nd\te\u0001"})"},
      {"utf-8 kept", json{{"s", "não"}}, R"({"s":"não"})"},
  };
  for (const auto& c : cases) {
    auto got = ToCompactJSON(c.value);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CompactJSON, InvalidUTF8IsReplaced) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                       // truncated sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},       // overlong form
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},       // valid 4-byte sequence
  };
  for (const auto& c : cases) {
    // nlohmann itself would throw on these bytes when dumping; ours must not.
    json v = c.in;
    auto got = ToCompactJSON(v);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CompactJSON, NonFiniteNumbersGiveNothing) {
  const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    EXPECT_FALSE(ToCompactJSON(json{{"deep", json::array({1, json{{"x", v}}})}}).has_value());
    EXPECT_FALSE(ToIndentedJSON(json(v)).has_value());
  }
}

TEST(IndentedJSON, TwoBlanksNoFinalNewline) {
  json v = {{"b", json::array({1, 2})}, {"a", json::object()}, {"c", {{"d", "x"}}}, {"e", json::array()}};
  const char* want =
      "{\n"
      "  \"a\": {},\n"
      "  \"b\": [\n"
      "    1,\n"
      "    2\n"
      "  ],\n"
      "  \"c\": {\n"
      "    \"d\": \"x\"\n"
      "  },\n"
      "  \"e\": []\n"
      "}";
  auto got = ToIndentedJSON(v);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
}

TEST(CompactJSON, RoundTripsThroughParser) {
  json v = {{"x", 0.30000000000000004}, {"y", 123.456}, {"z", -1e-300}, {"s", std::string("ç\0x", 4)}};
  auto got = ToCompactJSON(v);
  ASSERT_TRUE(got.has_value());
  json back = json::parse(*got);
  EXPECT_EQ(back["x"].get<double>(), 0.30000000000000004);
  EXPECT_EQ(back["y"].get<double>(), 123.456);
  EXPECT_EQ(back["z"].get<double>(), -1e-300);
  EXPECT_EQ(back["s"], v["s"]);
}

}  // namespace
}  // namespace limpera::fmtutil
