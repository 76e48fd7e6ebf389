/*
 * Checks the JSON writers and the parser against tables of exact results. Writer tests turn a json
 * value into text and compare it, parser tests go from text to value, and the round trip joins the
 * two. nestedText and nestedValue build the same nesting as text and as a value, so both
 * directions can be held to their depth bounds. Invalid bytes are replaced, while non-finite
 * numbers and too deep nesting give no result at all.
 */
#include "fmtutil/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace limpera::fmtutil {
namespace {

using nlohmann::json;

// Keys come out in byte order, so "B" (0x42) stands before "a" (0x61). The double 1e20 is still
// written out in full; 1e21 takes the exponent form.
TEST(CompactJSON, Encoding) {
  struct Case {
    const char* name;
    json value;
    // Most of these are raw strings: \n here is a backslash and an n, while in the value it is a
    // real line break.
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
    // Some literals are split in two because a hex escape takes every hex digit after it: "\xffb"
    // would be one escape, not a byte and a b.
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
    // The bad number sits three containers down, so the refusal has to travel up through all of
    // them instead of dropping one member.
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
  // The length 4 counts ç as two bytes, then the NUL and the x; without it the text would end at
  // the NUL.
  json v = {{"x", 0.30000000000000004}, {"y", 123.456}, {"z", -1e-300}, {"s", std::string("ç\0x", 4)}};
  auto got = ToCompactJSON(v);
  ASSERT_TRUE(got.has_value());
  json back = json::parse(*got);
  // Exact equality on purpose: a writer that kept only 15 digits would give 0.3 here, which is a
  // different double.
  EXPECT_EQ(back["x"].get<double>(), 0.30000000000000004);
  EXPECT_EQ(back["y"].get<double>(), 123.456);
  EXPECT_EQ(back["z"].get<double>(), -1e-300);
  EXPECT_EQ(back["s"], v["s"]);
}

// `depth` nested containers around the number 1: {"a":{"a":…1…}} or [[…1…]].
std::string nestedText(std::size_t depth, bool objects) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
  out += "1";
  out.append(depth, objects ? '}' : ']');
  return out;
}

// Built in place, level by level, so the test itself never recurses.
json nestedValue(std::size_t depth) {
  json root = json::object();
  json* cur = &root;
  // Starts at 1 because the root is already the first level: depth 3 gives {"a":{"a":{"a":1}}}.
  for (std::size_t i = 1; i < depth; ++i) {
    (*cur)["a"] = json::object();
    cur = &(*cur)["a"];
  }
  (*cur)["a"] = 1;
  // Must leave by move or elision, as it does for a local returned by name: copying a json value
  // recurses through its levels.
  return root;
}

// Only brackets outside strings count. In the last case the string is a single backslash and ends
// there, so the outer array plus kMaxJSONDepth inner ones is one past the bound.
TEST(ParseJSON, NestingIsBounded) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"objects at the bound", nestedText(kMaxJSONDepth, true), true},
      {"arrays at the bound", nestedText(kMaxJSONDepth, false), true},
      {"objects one past", nestedText(kMaxJSONDepth + 1, true), false},
      {"arrays one past", nestedText(kMaxJSONDepth + 1, false), false},
      // The file that crashed the server when opened as a report.
      {"sixteen thousand levels", nestedText(16250, true), false},
      {"unclosed deep prefix", std::string(100000, '['), false},
      {"brackets inside strings do not nest", "{\"s\":\"" + std::string(5000, '[') + "\"}", true},
      {"escaped quote keeps the string open",
       "{\"s\":\"\\\"" + std::string(5000, '{') + "\",\"t\":[1]}", true},
      {"escaped backslash closes the string", "[\"\\\\\"," + nestedText(kMaxJSONDepth, false) + "]", false},
  };
  for (const auto& c : cases) {
    auto got = ParseJSON(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? std::string("parsed") : got.error());
    // Picks the two very long refused texts: 16250 objects at 6 bytes each plus the 1 make 97501
    // bytes, and the unclosed prefix has 100000. That prefix is also broken syntax, yet the depth
    // is what gets reported.
    if (!c.ok && c.text.size() > 50000) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "JSON aninhado além de 256 níveis") << c.name;
    }
  }
}

TEST(ParseJSON, ValuesAndErrors) {
  auto ok = ParseJSON(R"({"b":[1,2.5,"x"],"a":{"n":null}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (json{{"a", {{"n", nullptr}}}, {"b", json::array({1, 2.5, "x"})}}));

  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1}x"}) {
    auto got = ParseJSON(bad);
    ASSERT_FALSE(got) << bad;
    // Syntax errors carry the "parse error" wording, which tells them apart from a refusal for
    // depth.
    EXPECT_NE(got.error().find("parse error"), std::string::npos) << bad << ": " << got.error();
  }
  // A tighter bound given by the caller.
  EXPECT_TRUE(ParseJSON("[[1]]", 2));
  EXPECT_FALSE(ParseJSON("[[[1]]]", 2));
}

TEST(JSONWriters, DeepValuesGiveNothingInsteadOfOverflowing) {
  struct Case {
    std::size_t depth;
    bool written;
  } cases[] = {
      {kMaxWriteDepth, true},
      {kMaxWriteDepth + 1, false},
      {100000, false},
  };
  for (const auto& c : cases) {
    const json v = nestedValue(c.depth);
    auto compact = ToCompactJSON(v);
    auto indented = ToIndentedJSON(v);
    EXPECT_EQ(compact.has_value(), c.written) << c.depth;
    EXPECT_EQ(indented.has_value(), c.written) << c.depth;
    if (compact) {
      EXPECT_EQ(*compact, nestedText(c.depth, true)) << c.depth;
    }
  }
}

}  // namespace
}  // namespace limpera::fmtutil
