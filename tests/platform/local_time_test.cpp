/*
 * Converts one fixed moment under several time zones and checks the calendar fields and UTC
 * offset. The zone is process-wide state, so the fixture saves TZ before each test and restores it
 * afterwards.
 */
#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace limpera::platform {
namespace {

// Sets the process's time zone for one test and puts the old one back.
class ZoneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because changing the variable later may invalidate the pointer getenv
    // returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    hadZone_ = std::getenv("TZ") != nullptr;
  }
  void TearDown() override {
    if (hadZone_) Use(saved_);
    else {
#if defined(_WIN32)
      _putenv_s("TZ", "");
#else
      unsetenv("TZ");
#endif
      tzset();
    }
  }
  static void Use(const std::string& zone) {
#if defined(_WIN32)
    _putenv_s("TZ", zone.c_str());
    _tzset();
#else
    setenv("TZ", zone.c_str(), 1);
    tzset();
#endif
  }

 private:
  std::string saved_;
  // Tells an unset TZ from one set to an empty text; saved_ is empty in both cases.
  bool hadZone_ = false;
};

using ToLocalTimeTest = ZoneFixture;

TEST_F(ToLocalTimeTest, GivesTheFieldsAndOffsetOfTheZone) {
  // 2026-03-07 17:05:09 UTC.
  const std::time_t when = 1772903109;
  struct Case {
    const char* zone;
    int hour;
    long offsetSeconds;
  };
  // POSIX zone strings count west of Greenwich as positive.
  for (const Case& c : {Case{"UTC0", 17, 0}, Case{"BRT3", 14, -3 * 3600}, Case{"IST-5:30", 22, 5 * 3600 + 1800}}) {
    SCOPED_TRACE(c.zone);
    Use(c.zone);
    auto local = ToLocalTime(when);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->fields.tm_year, 126);
    EXPECT_EQ(local->fields.tm_mon, 2);
    EXPECT_EQ(local->fields.tm_mday, 7);
    EXPECT_EQ(local->fields.tm_hour, c.hour);
    // Only the half-hour zone shifts the minutes: 17:05 plus 5:30 is 22:35.
    EXPECT_EQ(local->fields.tm_min, c.hour == 22 ? 35 : 5);
    EXPECT_EQ(local->fields.tm_sec, 9);
    EXPECT_EQ(local->utcOffset.count(), c.offsetSeconds);
  }
}

}  // namespace
}  // namespace limpera::platform
