/*
 * Pins the exact output of the byte-size, date, rounding and small text helpers with tables of
 * inputs and expected results, weighted towards limits and ties. The date cases build an instant
 * from UTC calendar fields with at(), then format it either with an explicit offset or with the
 * process's time zone. Only the LocalZone cases change shared state, the TZ environment variable,
 * and their fixture puts it back after each test.
 */
#include "fmtutil/fmtutil.h"
#include "fmtutil/trim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace limpera::fmtutil {
namespace {

using namespace std::chrono;

// Units step by 1024 and stop at PB, so the largest int64, just under 8192 * 2^50, prints as
// 8192.0 PB. The minimum int64 has a row of its own because its magnitude does not fit in an
// int64, so plain negation would overflow.
TEST(FmtBytes, UnitsAndRounding) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {512, "512 B"},
      {-7, "-7 B"},
      {1023, "1023 B"},
      {1024, "1.0 kB"},
      {1536, "1.5 kB"},
      {1048575, "1024.0 kB"},  // unit chosen before rounding
      {1048576, "1.0 MB"},
      {10485760, "10.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1.0 TB"},
      {std::int64_t{1} << 50, "1.0 PB"},
      {std::int64_t{3} << 50, "3.0 PB"},
      {-2048, "-2.0 kB"},
      {-1073741824, "-1.0 GB"},
      {std::numeric_limits<std::int64_t>::max(), "8192.0 PB"},
      {std::numeric_limits<std::int64_t>::min(), "-8192.0 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FmtBytes(c.n), c.want) << c.n;
}

// Reads the fields as UTC and keeps nanoseconds, so callers cast the result to the system clock's
// own duration before formatting.
sys_time<nanoseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(ISODate, ExplicitOffsets) {
  // The civil time given is the time in the zone; the instant is that minus
  // the offset.
  struct Case {
    int offsetSeconds;
    // Whether a fraction appears depends on the nanoseconds, not on the microseconds printed: 0
    // gives none, while 500 gives .000000.
    long nanos;
    const char* want;
  } cases[] = {
      {-3 * 3600, 0, "2026-03-07T14:05:09-03:00"},
      {-3 * 3600, 123456789, "2026-03-07T14:05:09.123456-03:00"},
      {-3 * 3600, 500, "2026-03-07T14:05:09.000000-03:00"},
      {-3 * 3600, 999999999, "2026-03-07T14:05:09.999999-03:00"},
      {0, 0, "2026-03-07T14:05:09+00:00"},
      {5 * 3600 + 30 * 60, 0, "2026-03-07T14:05:09+05:30"},
      {-(9 * 3600 + 30 * 60), 0, "2026-03-07T14:05:09-09:30"},
      {14 * 3600, 1000, "2026-03-07T14:05:09.000001+14:00"},
  };
  for (const auto& c : cases) {
    const seconds off{c.offsetSeconds};
    const auto civil = at(2026, 3, 7, 14, 5, 9, c.nanos);
    // For -03:00, 14:05:09 minus -3 h is 17:05:09 UTC; formatting must add the offset back to
    // reach 14:05:09.
    const auto instant = time_point_cast<system_clock::duration>(civil - off);
    EXPECT_EQ(ISODate(instant, off), c.want) << c.offsetSeconds << " " << c.nanos;
  }
}

TEST(ISODate, DayAndYearBoundaries) {
  // 2025-12-31 23:30 UTC is already 2026 at +05:30 and still 2025 at -03:00.
  const auto instant = time_point_cast<system_clock::duration>(at(2025, 12, 31, 23, 30, 0, 0));
  EXPECT_EQ(ISODate(instant, seconds{5 * 3600 + 1800}), "2026-01-01T05:00:00+05:30");
  EXPECT_EQ(ISODate(instant, seconds{-3 * 3600}), "2025-12-31T20:30:00-03:00");
  // Before 1970: the day and the fraction are split downwards, not towards zero.
  const auto old = time_point_cast<system_clock::duration>(at(1969, 12, 31, 23, 59, 59, 250000000));
  // This instant is -0.75 s from the epoch. Flooring gives second -1 plus .25, hence 23:59:59.25;
  // truncating would give second 0 and a negative fraction.
  EXPECT_EQ(ISODate(old, seconds{0}), "1969-12-31T23:59:59.250000+00:00");
  // 29 February of a leap year.
  const auto leap = time_point_cast<system_clock::duration>(at(2024, 2, 29, 0, 0, 0, 0));
  EXPECT_EQ(ISODate(leap, seconds{0}), "2024-02-29T00:00:00+00:00");
}

// The one-argument form uses the machine's offset at that instant; the zone
// is set for this process so the expectation does not depend on the host.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because a later setenv may invalidate the pointer from getenv. The flag
    // keeps an unset TZ distinct from an empty one.
    if (const char* tz = std::getenv("TZ")) saved_ = tz, hadTZ_ = true;
  }
  void TearDown() override {
    if (hadTZ_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ; localtime_r, for one, is not required to do so by itself.
    tzset();
  }
  std::string saved_;
  bool hadTZ_ = false;
};

TEST_F(LocalZone, UsesLocalOffsetAtThatInstant) {
  // POSIX TZ strings count hours west of UTC as positive, the reverse of the printed offset:
  // "<-03>3" turns 17:05:09 UTC into 14:05:09-03:00.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2026-03-07T17:05:09+00:00"},
      {"<-03>3", "2026-03-07T14:05:09-03:00"},
      {"<+0530>-5:30", "2026-03-07T22:35:09+05:30"},
      {"<-0930>9:30", "2026-03-07T07:35:09-09:30"},
  };
  const auto instant = time_point_cast<system_clock::duration>(at(2026, 3, 7, 17, 5, 9, 0));
  for (const auto& c : cases) {
    use(c.tz);
    EXPECT_EQ(ISODate(instant), c.want) << c.tz;
  }
  // A zone with summer time: the offset of the instant itself, not of today.
  use("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto summer = time_point_cast<system_clock::duration>(at(2026, 7, 1, 12, 0, 0, 0));
  const auto winter = time_point_cast<system_clock::duration>(at(2026, 1, 1, 12, 0, 0, 0));
  EXPECT_EQ(ISODate(summer), "2026-07-01T14:00:00+02:00");
  EXPECT_EQ(ISODate(winter), "2026-01-01T13:00:00+01:00");
}

// The tie is judged after multiplying by 10 in double: 0.35 is stored slightly below 0.35, yet the
// product is exactly 3.5 and goes to the even 4, giving 0.4. Likewise 0.25 becomes 2.5, then 2,
// giving 0.2.
TEST(Round1, HalfToEvenOnTheDoubleProduct) {
  struct Case {
    double x;
    double want;
  } cases[] = {
      {0.25, 0.2},  {0.35, 0.4},   {1.26, 1.3},   {-0.25, -0.2}, {2.45, 2.4},  {0.15, 0.2},
      {99.95, 100.0}, {12.34, 12.3}, {1.05, 1.0}, {-1.05, -1.0}, {0.0, 0.0},   {-3.5, -3.5},
      {7.0, 7.0},   {123456.789, 123456.8},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Round1(c.x), c.want) << c.x;
  // NaN compares unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(Round1(std::nan(""))));
  EXPECT_EQ(Round1(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Round1(-std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::infinity());
}

// Nanoseconds are cut to microseconds, not rounded, so 999999999 stays 999999 and never carries
// into the next second. Two digits is a minimum width: 123 is kept whole.
TEST(Pieces, PadNanosAndTwo) {
  struct NanoCase {
    std::int64_t n;
    const char* want;
  } nanos[] = {{0, "000000"}, {500, "000000"}, {1000, "000001"}, {123456789, "123456"}, {999999999, "999999"}};
  for (const auto& c : nanos) EXPECT_EQ(SixDigitMicros(c.n), c.want) << c.n;

  struct TwoCase {
    std::int64_t n;
    const char* want;
  } twos[] = {{0, "00"}, {9, "09"}, {10, "10"}, {59, "59"}, {123, "123"}};
  for (const auto& c : twos) EXPECT_EQ(TwoDigits(c.n), c.want) << c.n;
}


TEST(Pieces, AsciiLowerFoldsOnlyAsciiCapitals) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"LocalHost:8080", "localhost:8080"},
      {"[::1]:80", "[::1]:80"},
      {"LIMPERA.INVALID", "limpera.invalid"},
      // Bytes outside ASCII (here UTF-8 "ÇÃO") are left as they are.
      {"\xC3\x87\xC3\x83O", "\xC3\x87\xC3\x83o"},
      {"@[`{", "@[`{"},  // the neighbours of A–Z and a–z
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace limpera::fmtutil
