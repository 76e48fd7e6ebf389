/*
 * Checks the readers that take one key from a decoded request body and turn it into a text, bool,
 * double or integer. The plain readers fall back to the caller's default when the value does not
 * fit, whatever the cause. The strict ones also return a flag, so a wrong value can be told from
 * one left out. All cases read the same constant body, which no test changes.
 */
#include "http/body.h"

#include <gtest/gtest.h>

namespace limpera::http {
namespace {

using nlohmann::json;

// One body holds a value of every kind; each case reads one key.
const json kBody = json::parse(R"({
  "int": 42, "neg": -7, "float": 2.9, "negfloat": -2.9, "huge": 1e300,
  "text": "hello", "empty": "", "numtext": "12", "signed": "+5", "negtext": "-13",
  "floattext": "1.5", "exptext": "-2e3", "spaced": " 12", "nantext": "NaN",
  "true": true, "false": false, "null": null, "list": [1], "obj": {"a": 1},
  "bigtext": "99999999999999999999", "double_sign": "+-1"
})");

// An empty text is a value and is returned as such. Other kinds are not converted: 42 reads as the
// default, not as "42".
TEST(BodyReaders, Str) {
  EXPECT_EQ(BodyStr(kBody, "text", "d"), "hello");
  EXPECT_EQ(BodyStr(kBody, "empty", "d"), "");
  for (auto key : {"int", "true", "null", "list", "obj", "absent"}) EXPECT_EQ(BodyStr(kBody, key, "d"), "d") << key;
  // A body that is not an object reads like one without the key.
  EXPECT_EQ(BodyStr(json::array(), "text", "d"), "d");
}

TEST(BodyReaders, Bool) {
  EXPECT_TRUE(BodyBool(kBody, "true", false));
  EXPECT_FALSE(BodyBool(kBody, "false", true));
  // Each key is read with both defaults, since a reader that returned a fixed answer would pass
  // with one of them.
  for (auto key : {"int", "text", "null", "list", "absent", "numtext"}) {
    EXPECT_TRUE(BodyBool(kBody, key, true)) << key;
    EXPECT_FALSE(BodyBool(kBody, key, false)) << key;
  }
}

// A text counts only if all of it is a number: "+5" gives 5 and "-2e3" gives -2000, but " 12" and
// "+-1" give the default.
TEST(BodyReaders, Float) {
  struct Case {
    const char* key;
    double want;
  } cases[] = {
      {"int", 42},        {"float", 2.9},    {"negfloat", -2.9}, {"numtext", 12},  {"signed", 5},
      {"floattext", 1.5}, {"exptext", -2000}, {"text", -1},      {"empty", -1},    {"spaced", -1},
      {"nantext", -1},    {"true", -1},      {"null", -1},       {"list", -1},     {"obj", -1},
      {"absent", -1},     {"double_sign", -1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(BodyFloat(kBody, c.key, -1), c.want) << c.key;
}

// Numbers are cut toward zero, so -2.9 gives -2, but a text must already be whole: "1.5" gives the
// default. So do 1e300 and "bigtext", which exceed 64 bits.
TEST(BodyReaders, Int) {
  struct Case {
    const char* key;
    std::int64_t want;
  } cases[] = {
      {"int", 42},     {"neg", -7},      {"float", 2},      {"negfloat", -2},  {"huge", -1},
      {"numtext", 12}, {"signed", 5},    {"negtext", -13},  {"floattext", -1}, {"text", -1},
      {"empty", -1},   {"spaced", -1},   {"bigtext", -1},   {"true", -1},      {"null", -1},
      {"list", -1},    {"obj", -1},      {"absent", -1},    {"double_sign", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyInt(kBody, c.key, -1), c.want) << c.key;
}

// Only an absent key or an empty text yields the default 9 with true. A null is present and wrong,
// so it gives {0, false}.
TEST(BodyReaders, FloatStrict) {
  struct Case {
    const char* key;
    StrictValue<double> want;
  } cases[] = {
      {"int", {42, true}},        {"float", {2.9, true}},  {"floattext", {1.5, true}}, {"empty", {9, true}},
      {"absent", {9, true}},      {"text", {0, false}},    {"nantext", {0, false}},    {"true", {0, false}},
      {"null", {0, false}},       {"list", {0, false}},    {"obj", {0, false}},        {"spaced", {0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyFloatStrict(kBody, c.key, 9), c.want) << c.key;
}

TEST(BodyReaders, IntStrict) {
  struct Case {
    const char* key;
    StrictValue<std::int64_t> want;
  } cases[] = {
      {"int", {42, true}},       {"negfloat", {-2, true}}, {"numtext", {12, true}},  {"negtext", {-13, true}},
      {"empty", {9, true}},      {"absent", {9, true}},    {"floattext", {0, false}}, {"text", {0, false}},
      {"bigtext", {0, false}},   {"huge", {0, false}},     {"false", {0, false}},     {"null", {0, false}},
      {"list", {0, false}},      {"obj", {0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyIntStrict(kBody, c.key, 9), c.want) << c.key;
}

}  // namespace
}  // namespace limpera::http
