// Version ordering, manifest checks, the time stamps of the check's memory
// and the shell quoting of the updater: pure functions, no network.
#include <gtest/gtest.h>

#include <chrono>

#include "update/manifest.h"
#include "update/rfc3339.h"
#include "update/version_compare.h"

namespace limpera::update {
namespace {

// Each part is read up to its first non-digit, and a part without leading digits counts as 0:
// "beta.2" gives 0 and 2, "1..3" gives 1, 0, 3, and the empty text gives a single 0. Leading zeros
// are decimal, so "007.08" is 7 and 8. A number too large for long long stops at LLONG_MAX and
// does not wrap.
TEST(VersionParts, LeadingDigitsOfEachDottedPart) {
  struct Case {
    const char* text;
    std::vector<long long> parts;
  } cases[] = {
      {"1.6.0-beta2", {1, 6, 0}}, {"beta.2", {0, 2}},  {"", {0}},           {"1..3", {1, 0, 3}},
      {"10.0.1", {10, 0, 1}},     {"1.", {1, 0}},      {"007.08", {7, 8}},  {"99999999999999999999999", {LLONG_MAX}},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionParts(c.text), c.parts) << c.text;
}

// Parts compare as numbers, not as text: "1.5.10" is above "1.5.2", and "2" is below "10". The
// shorter list is filled up with zeros, so "1.5" equals "1.5.0" but is below "1.5.2". A suffix
// does not count: "1.5.2-rc1" equals "1.5.2".
TEST(VersionCmp, OrdersByNumericPartsOverTheLongerList) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.5.2", "1.5.2", 0},  {"1.5.10", "1.5.2", 1}, {"1.6", "1.5.2", 1},       {"1.5", "1.5.2", -1},
      {"1.5", "1.5.0", 0},    {"1.5.10", "1.5.9", 1}, {"1.5.2-rc1", "1.5.2", 0}, {"2", "10", -1},
      {"1.5.2", "1.5.2.1", -1}, {"", "0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionCmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the two versions must flip the sign, and equal ones must stay at 0.
    EXPECT_EQ(VersionCmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ParseManifest, AcceptsCompleteManifestsAndNamesWhatIsWrong) {
  const std::string sha(64, 'a');
  // The two messages split the failures. "inválidos" covers text that is not a JSON object, a
  // version that is missing, empty, not a string or holds characters such as a slash, blank or
  // quote, and a wrongly typed required. "incompleto" means the version was accepted but exe_url
  // or sha256 is missing or empty.
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {"complete", R"({"version":"1.6.0","exe_url":"https://h/x","sha256":")" + sha + R"("})", ""},
      {"optional fields and unknown keys",
       R"({"version":"1.6.0","exe_url":"https://h/x","sha256":")" + sha +
           R"(","notes_url":"https://h/n","required":true,"released_at":"x","min_version":"1.0","other":[1]})",
       ""},
      {"not JSON", "<html>", "metadatos de atualização inválidos"},
      {"JSON but not an object", "[1,2]", "metadatos de atualização inválidos"},
      {"version missing", R"({"exe_url":"https://h/x","sha256":"ab"})", "metadatos de atualização inválidos"},
      {"version empty", R"({"version":"","exe_url":"https://h/x","sha256":"ab"})",
       "metadatos de atualização inválidos"},
      {"version a number", R"({"version":2,"exe_url":"https://h/x","sha256":"ab"})",
       "metadatos de atualização inválidos"},
      {"version climbs folders", R"({"version":"../../bin/x","exe_url":"https://h/x","sha256":"ab"})",
       "metadatos de atualização inválidos"},
      {"version with a blank", R"({"version":"1.6 beta","exe_url":"https://h/x","sha256":"ab"})",
       "metadatos de atualização inválidos"},
      {"version with quotes", R"({"version":"1.6'\"","exe_url":"https://h/x","sha256":"ab"})",
       "metadatos de atualização inválidos"},
      {"version with a slash", R"({"version":"1.6/x","exe_url":"https://h/x","sha256":"ab"})",
       "metadatos de atualização inválidos"},
      {"required not a flag", R"({"version":"1.6","exe_url":"https://h/x","sha256":"ab","required":"yes"})",
       "metadatos de atualização inválidos"},
      {"exe_url missing", R"({"version":"1.6.0","sha256":"ab"})", "manifest de atualização incompleto"},
      {"exe_url empty", R"({"version":"1.6.0","exe_url":"","sha256":"ab"})", "manifest de atualização incompleto"},
      {"sha256 missing", R"({"version":"1.6.0","exe_url":"https://h/x"})", "manifest de atualização incompleto"},
      {"sha256 empty", R"({"version":"1.6.0","exe_url":"https://h/x","sha256":""})",
       "manifest de atualização incompleto"},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << m.error();
      EXPECT_EQ(m->version, "1.6.0") << c.name;
      EXPECT_EQ(m->sha256, sha) << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error(), c.error) << c.name;
    }
  }
  // Taken by position: the row with the optional fields must stay second in the table.
  auto full = ParseManifest(cases[1].body);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->notes_url, "https://h/n");
  EXPECT_TRUE(full->required);
}

TEST(ParseRFC3339, ReadsTheStampsThisProgramWritesAndRefusesOthers) {
  using namespace std::chrono;
  // The moment in UTC, 17:05:09. The rows reach it from their offsets: 14:05:09 plus 3 h for
  // -03:00, and 19:35:09 minus 2 h 30 min for +02:30.
  const auto base = sys_days{2026y / March / 7} + 17h + 5min + 9s;  // 14:05:09-03:00
  struct Case {
    const char* text;
    // Empty means the text must be refused: no offset, a blank in place of the T, a day or hour
    // that does not exist, a dot without digits, an offset without its colon, or text after the
    // end.
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"2026-03-07T14:05:09-03:00", base},
      {"2026-03-07T17:05:09Z", base},
      {"2026-03-07T19:35:09+02:30", base},
      {"2026-03-07T14:05:09.123456-03:00", base + 123456us},
      {"2026-03-07t17:05:09z", base},
      {"2026-03-07T14:05:09", std::nullopt},
      {"2026-03-07 14:05:09Z", std::nullopt},
      {"2026-02-30T10:00:00Z", std::nullopt},
      {"2026-03-07T24:00:00Z", std::nullopt},
      {"2026-03-07T14:05:09.Z", std::nullopt},
      {"2026-03-07T14:05:09-0300", std::nullopt},
      {"2026-03-07T14:05:09Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // Only compares the times when both exist; a mismatch was already reported above, and the loop
    // goes on to the next row.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace limpera::update
