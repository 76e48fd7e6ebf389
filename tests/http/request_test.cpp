/*
 * Checks how a request's headers and query values are looked up by name, and how one escaped path
 * segment is decoded.
 */
#include "http/path.h"
#include "http/request.h"

#include <gtest/gtest.h>

namespace limpera::http {
namespace {

TEST(Request, HeadersIgnoreCaseAndQueryTakesTheFirstValue) {
  Request r;
  r.headers.emplace("X-Auth-Token", "abc");
  r.headers.emplace("x-auth-token", "second");
  r.query.emplace("t", "one");
  r.query.emplace("t", "two");
  EXPECT_EQ(r.Header("x-AUTH-token"), "abc");
  EXPECT_EQ(r.Header("Host"), "");
  EXPECT_EQ(r.QueryValue("t"), "one");
  EXPECT_EQ(r.QueryValue("T"), "");  // query names are case-sensitive
}

// "100%25" becomes "100%" and is not decoded again, and a plus stays a plus. One broken escape
// voids the whole segment: "ok%4g" gives nothing, not "ok".
TEST(UnescapePathSegment, DecodesOnceAndRejectsBrokenEscapes) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"abc", "abc"},
      {"a%20b", "a b"},
      {"%2F..%2f", "/../"},
      {"100%25", "100%"},
      {"a+b", "a+b"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"ok%4g", std::nullopt},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapePathSegment(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace limpera::http
