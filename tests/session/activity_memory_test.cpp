// The recent-danger memory through the session's own operations, on a
// clock the test sets.
#include <gtest/gtest.h>

#include "session/app_state.h"
#include "support/data_folder.h"

namespace limpera::session {
namespace {

using namespace std::chrono_literals;
using TP = ActClock::time_point;

// A fixed instant to which the tests add offsets, so no test has to sleep.
const TP t0 = ActClock::from_time_t(1'760'000'000);

// data stands before state because the stores are built on its path; members are destroyed in
// reverse, so this reference to the session goes before the folder does.
struct Memory {
  testsupport::DataFolder data;
  std::shared_ptr<AppState> state = NewAppState(StoresIn(data.Path()));
  // safe and warning pass zero counts, so only the level can make their samples dangerous.
  void safe(TP at, const char* db = "a") { state->RecordActivity(db, "safe", 0, 0, 0, at); }
  void warning(TP at, const char* db = "a") { state->RecordActivity(db, "warning", 0, 0, 0, at); }
  std::optional<ActRecent> recent(TP now, const char* db = "a") { return state->RecentDanger(db, now); }
};

TEST(RecentDanger, RemindsOnlyOnceTheDangerIsOver) {
  Memory m;
  EXPECT_FALSE(m.recent(t0)) << "empty history";
  m.warning(t0);
  EXPECT_FALSE(m.recent(t0)) << "the newest sample is itself dangerous";
  m.safe(t0 + 2s);
  auto r = m.recent(t0 + 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->when, t0);
  m.warning(t0 + 4s);
  m.safe(t0 + 6s);
  r = m.recent(t0 + 6s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->when, t0 + 4s) << "the most recent dangerous sample";
}

TEST(RecentDanger, WhatCountsAsDangerous) {
  // The idle and transaction limits are tested on both sides: 5 idle or 120 s count, 4 or 119 s do
  // not. One blocked session is enough even at level safe.
  struct Case {
    const char* name;
    const char* level;
    int idle, xact, blocked;
    bool dangerous;
  } cases[] = {
      {"warning level", "warning", 0, 0, 0, true},
      {"5 idle in transaction at attention level", "attention", 5, 0, 0, true},
      {"4 idle in transaction", "attention", 4, 0, 0, false},
      {"transaction of 120 s", "attention", 0, 120, 0, true},
      {"transaction of 119 s", "attention", 0, 119, 0, false},
      {"one blocked session", "safe", 0, 0, 1, true},
      {"unknown level alone", "unknown", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    Memory m;
    m.state->RecordActivity("a", c.level, c.idle, c.xact, c.blocked, t0);
    // A reminder needs a newest sample that is not dangerous; without this one, no case would give
    // any.
    m.safe(t0 + 2s);
    EXPECT_EQ(m.recent(t0 + 2s).has_value(), c.dangerous) << c.name;
  }
}

TEST(RecentDanger, MaxXactCoversEveryWindowSample) {
  Memory m;
  m.state->RecordActivity("a", "attention", 0, 90, 0, t0);
  m.warning(t0 + 2s);
  // 100 s stay below the 120 s limit, so this sample is not dangerous and yet supplies maxXact,
  // while when still points at the warning.
  m.state->RecordActivity("a", "attention", 0, 100, 0, t0 + 4s);
  auto r = m.recent(t0 + 4s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->maxXact, 100);
  EXPECT_EQ(r->when, t0 + 2s);
}

TEST(RecentDanger, SixMinuteWindow) {
  Memory m;
  m.warning(t0);
  m.safe(t0 + 10s);
  EXPECT_TRUE(m.recent(t0 + 360s)) << "exactly six minutes old still counts";
  EXPECT_FALSE(m.recent(t0 + 361s));
}

TEST(RecentDanger, LeavesWithTheOldestOfTheLast120Samples) {
  Memory m;
  m.warning(t0);
  // With the warning this makes 120 samples. They all lie well inside six minutes, so only the
  // count can push the warning out.
  for (int i = 1; i <= 119; ++i) m.safe(t0 + std::chrono::seconds(i));
  EXPECT_TRUE(m.recent(t0 + 119s));
  m.safe(t0 + 120s);  // the 121st sample pushes the warning out
  EXPECT_FALSE(m.recent(t0 + 120s));
  EXPECT_EQ(m.state->ActivitySnapshot().actHist.size(), 120u);
}

TEST(RecentDanger, SamplesOlderThanTenMinutesAreDropped) {
  Memory m;
  m.safe(t0);
  m.safe(t0 + 600s);
  // Now the first sample is 601 s old and goes; the one at 600 s and this one stay.
  m.safe(t0 + 601s);
  const auto history = m.state->ActivitySnapshot();
  ASSERT_EQ(history.actHist.size(), 2u);
  EXPECT_EQ(history.actHist.front().at, t0 + 600s);
}

TEST(RecentDanger, AnotherDatabaseResetsTheHistory) {
  Memory m;
  m.warning(t0, "a");
  m.safe(t0 + 2s, "a");
  EXPECT_FALSE(m.recent(t0 + 2s, "b")) << "asked about another database";
  // Recording for b drops the samples of a, so the later return to a starts with one safe sample
  // and no warning.
  m.safe(t0 + 4s, "b");
  EXPECT_FALSE(m.recent(t0 + 4s, "b"));
  EXPECT_FALSE(m.recent(t0 + 4s, "a")) << "a's history is gone";
  m.safe(t0 + 6s, "a");
  EXPECT_FALSE(m.recent(t0 + 6s, "a")) << "coming back does not revive it";
}

}  // namespace
}  // namespace limpera::session
