/*
 * Checks the rules for report ids, which also serve as file names. A requested id can be cut down
 * to its last path element, a separate test decides whether an id may be stored under, and new ids
 * join the local time to random hex digits. Cutting down and accepting are independent steps: the
 * first can return a name that the second refuses.
 */
#include "reports/report_id.h"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace limpera::reports {
namespace {

TEST(ReportId, ReducesARequestedIdToItsLastPathElement) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Slash and backslash both separate, whatever the platform, so a/b\c gives c. With nothing after
  // the last separator the result is a single dot, and a dot pair comes back unchanged; neither of
  // these is storable.
  const Case cases[] = {
      {"rep_20260307_140509_9f03c2", "rep_20260307_140509_9f03c2"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\Windows\\win.ini", "win.ini"},
      {"a/b\\c", "c"},
      {"/abs/path/x", "x"},
      {"..", ".."},
      {"dir/", "."},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(ReduceReportId(c.in), c.want) << c.in;
}

TEST(ReportId, OnlyPlainNamesMayBeStoredUnder) {
  for (std::string ok : {"rep_20260307_140509_9f03c2", "x", "..a", "a..b"}) EXPECT_TRUE(IsStorableReportId(ok)) << ok;
  // Dots are refused only when they are the whole name, so a..b above passes. The last entry needs
  // its explicit length of 3, or the string would end at the NUL and be just a.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(IsStorableReportId(bad)) << bad;
  }
}

TEST(ReportId, NewIdsCarryLocalTimeAndSixHexDigits) {
  // The value is copied because setenv may overwrite what getenv points to. The null pointer is
  // remembered apart from the text so that an unset TZ is unset again afterwards, not left empty.
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "America/Sao_Paulo", 1);
  ::tzset();
  // 2026-03-07 17:05:09 UTC is 14:05:09 in São Paulo (UTC-3).
  const auto when = std::chrono::system_clock::from_time_t(1772903109);
  const std::string id = ReportIdAt(when, "9f03c2");
  if (oldTz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(id, "rep_20260307_140509_9f03c2");

  const std::regex shape("rep_\\d{8}_\\d{6}_[0-9a-f]{6}");
  // Ids made within the same second share their date and time, so only the random digits keep them
  // apart.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto fresh = NewReportId();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(std::regex_match(*fresh, shape)) << *fresh;
    seen.insert(*fresh);
  }
  EXPECT_GT(seen.size(), 45u);  // 24 random bits: a repeat in 50 is possible but rare
}

TEST(ReportId, TokenHexGivesTwoLowerCaseDigitsPerByte) {
  // Zero bytes is a valid request and gives an empty string; 32 bytes give 64 digits, with leading
  // zeros kept.
  for (std::size_t n : {0u, 1u, 3u, 32u}) {
    auto t = TokenHex(n);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 2 * n);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
  }
  EXPECT_NE(TokenHex(16).value(), TokenHex(16).value());
}

}  // namespace
}  // namespace limpera::reports
