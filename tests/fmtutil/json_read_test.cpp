// Readers of values already decoded: what a report file or a run event
// holds may be of any kind, and reads as the default instead of failing.
#include "fmtutil/json_read.h"

#include <gtest/gtest.h>

#include <string>

#include "fmtutil/json_text.h"

namespace limpera::fmtutil {
namespace {

using nlohmann::json;

TEST(JsonRead, IntOr) {
  struct Case {
    json value;
    std::int64_t want;
  } cases[] = {
      {json(5), 5},
      {json(-5), -5},
      {json(18446744073709551615ULL), -1},  // does not fit
      {json(3.99), 3},
      {json(-3.99), -3},
      {json(1e300), -1},
      {json("12"), -1},  // a text is not a number
      {json(nullptr), -1},
      {json(true), -1},
      {json::array({1}), -1},
      {json(), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(IntOr(c.value, -1), c.want) << c.value.dump();
}

TEST(JsonRead, TextReaders) {
  struct Case {
    json value;
    std::string text, orDefault;
  } cases[] = {
      {json("abc"), "abc", "abc"},
      {json(""), "", "def"},
      {json(5), "", "def"},
      {json(nullptr), "", "def"},
      {json(), "", "def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToStr(c.value), c.text) << c.value.dump();
    EXPECT_EQ(StrOr(c.value, "def"), c.orDefault) << c.value.dump();
  }
}

// Settings files, report files and request bodies are objects; anything
// else is refused with a reason, and nesting stays bounded.
TEST(JsonRead, ParseJSONObject) {
  auto ok = ParseJSONObject(R"({"a": [1, {"b": null}]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["a"][1], (json{{"b", nullptr}}));
  for (const char* text : {"[1]", "12", "\"x\"", "null"}) {
    auto r = ParseJSONObject(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "esperado um objeto JSON") << text;
  }
  EXPECT_FALSE(ParseJSONObject("{\"a\": "));
  const std::string deep = "{\"a\":" + std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']') + "}";
  auto tooDeep = ParseJSONObject(deep);
  ASSERT_FALSE(tooDeep);
  EXPECT_NE(tooDeep.error().find("aninhado"), std::string::npos) << tooDeep.error();
}

}  // namespace
}  // namespace limpera::fmtutil
