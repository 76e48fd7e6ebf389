// The escalation ladder as a decision: what the monitor does next about one
// blocker, for every kind of session, every stage of the wait and every
// choice of the run, at the production timings (3 s to terminate, 10 s to
// give up).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "vacuum/next_action.h"

namespace limpera::vacuum {
namespace {

using namespace std::chrono_literals;

SafetyVerdict verdict(const db::ActivityInfo& info) { return IsSafeToTerminate(info); }

db::ActivityInfo session(const char* state, const char* query, std::int64_t age, bool wrote = false,
                         const char* backendType = "client backend") {
  db::ActivityInfo a;
  a.pid = 7;
  a.state = state;
  a.querySnippet = query;
  a.queryAgeS = age;
  a.holdsXid = wrote;
  a.backendType = backendType;
  return a;
}

const SafetyVerdict kReader = verdict(session("active", "SELECT * FROM t", 5));
const SafetyVerdict kWriter = verdict(session("active", "UPDATE t SET v = 1", 5));
const SafetyVerdict kIdleWriter = verdict(session("idle in transaction", "INSERT INTO t VALUES (1)", 35, true));
const SafetyVerdict kYoungIdleWriter = verdict(session("idle in transaction", "INSERT INTO t VALUES (1)", 5, true));
const SafetyVerdict kIdleReader = verdict(session("idle in transaction", "SELECT 1", 35));
const SafetyVerdict kWraparound =
    verdict(session("active", "autovacuum: VACUUM public.t (to prevent wraparound)", 60, false, "autovacuum worker"));
const SafetyVerdict kAutovacuum = verdict(session("active", "autovacuum: VACUUM public.t", 60, false, "autovacuum worker"));
const SafetyVerdict kPrepared = IsSafeToTerminate(db::PreparedXact{"lote", "app", 100, "900"});

constexpr Choices kMay{.canTerminate = true};
constexpr Choices kMayGiveUp{.canTerminate = true, .mayGiveUp = true};
constexpr Choices kNever{.canTerminate = true, .neverTerminate = true, .mayGiveUp = true};
constexpr Choices kIdleWriters{.canTerminate = true, .terminateIdleWriters = true, .mayGiveUp = true};
constexpr Choices kIdleWritersNever{.canTerminate = true, .neverTerminate = true, .terminateIdleWriters = true,
                                    .mayGiveUp = true};
constexpr Choices kNoRight{.canTerminate = false, .mayGiveUp = true};

TEST(NextAction, EveryBlockerEveryStageEveryChoice) {
  struct Case {
    const char* what;
    SafetyVerdict verdict;
    std::chrono::milliseconds waited;
    bool cancelled;
    Choices choices;
    Step step;
    std::string reason;  // empty: the judgement's own
  };
  const std::string never = kNeverTerminateReason;
  const std::string noRight = kCannotSignalReason;
  const Case cases[] = {
      // the ladder against a reader
      {"reader, first sight", kReader, 0ms, false, kMayGiveUp, Step::Cancel, ""},
      {"reader seen late, not yet cancelled", kReader, 5s, false, kMayGiveUp, Step::Cancel, ""},
      {"reader cancelled, before 3 s", kReader, 2999ms, true, kMayGiveUp, Step::Wait, ""},
      {"reader cancelled, at 3 s", kReader, 3s, true, kMayGiveUp, Step::Terminate, ""},
      {"reader cancelled, at 3 s, never terminate", kReader, 3s, true, kNever, Step::Spare, never},
      {"reader cancelled, before 3 s, never terminate", kReader, 1s, true, kNever, Step::Wait, ""},
      {"reader, login without the right", kReader, 0ms, false, kNoRight, Step::Spare, noRight},
      // what is never signalled
      {"writer", kWriter, 0ms, false, kMayGiveUp, Step::Spare, ""},
      {"writer, long after", kWriter, 9s, true, kMayGiveUp, Step::Spare, ""},
      {"writer, login without the right", kWriter, 0ms, false, kNoRight, Step::Spare, ""},
      {"young idle writer, even with idle writers allowed", kYoungIdleWriter, 4s, false, kIdleWriters, Step::Spare, ""},
      {"anti-wraparound autovacuum", kWraparound, 4s, false, kIdleWriters, Step::Spare, ""},
      {"prepared transaction", kPrepared, 4s, false, kIdleWriters, Step::Spare, ""},
      // an idle transaction with pending writes: only when the run allows it
      {"idle writer", kIdleWriter, 0ms, false, kMayGiveUp, Step::Spare, ""},
      {"idle writer at 3 s", kIdleWriter, 3s, true, kMayGiveUp, Step::Spare, ""},
      {"idle writer allowed, first sight", kIdleWriter, 0ms, false, kIdleWriters, Step::Cancel, ""},
      {"idle writer allowed, cancelled, at 3 s", kIdleWriter, 3s, true, kIdleWriters, Step::Terminate, ""},
      {"idle writer allowed, never terminate wins", kIdleWriter, 3s, true, kIdleWritersNever, Step::Spare, never},
      {"idle writer allowed, login without the right", kIdleWriter, 0ms, false,
       Choices{.terminateIdleWriters = true, .mayGiveUp = true}, Step::Spare, noRight},
      {"idle reader past the limit", kIdleReader, 3s, true, kMayGiveUp, Step::Terminate, ""},
      {"ordinary autovacuum", kAutovacuum, 0ms, false, kMayGiveUp, Step::Cancel, ""},
      {"ordinary autovacuum still there at 3 s", kAutovacuum, 3s, true, kMayGiveUp, Step::Terminate, ""},
      // the time limit
      {"writer at 10 s", kWriter, 10s, false, kMayGiveUp, Step::GiveUp, ""},
      {"writer just before 10 s", kWriter, 9999ms, false, kMayGiveUp, Step::Spare, ""},
      {"writer at 10 s, no time limit", kWriter, 10s, false, kMay, Step::Spare, ""},
      {"prepared transaction at 10 s", kPrepared, 10s, false, kMayGiveUp, Step::GiveUp, ""},
      {"anti-wraparound autovacuum at 10 s", kWraparound, 10s, false, kMayGiveUp, Step::GiveUp, ""},
      {"reader terminated in the step that reaches 10 s", kReader, 10s, true, kMayGiveUp, Step::Terminate, ""},
      {"reader first seen at 10 s", kReader, 10s, false, kMayGiveUp, Step::GiveUp, ""},
      {"reader spared by never terminate at 10 s", kReader, 10s, true, kNever, Step::GiveUp, never},
      {"reader at 10 s, login without the right", kReader, 10s, false, kNoRight, Step::GiveUp, noRight},
      {"idle writer at 10 s", kIdleWriter, 10s, true, kMayGiveUp, Step::GiveUp, ""},
      {"idle writer allowed at 10 s", kIdleWriter, 10s, true, kIdleWriters, Step::Terminate, ""},
  };
  const MonitorTimings timings;
  for (const auto& c : cases) {
    const Decision d = NextAction(c.verdict, c.waited, c.cancelled, c.choices, timings);
    EXPECT_EQ(StepText(d.step), std::string(StepText(c.step))) << c.what;
    EXPECT_EQ(d.reason, c.reason.empty() ? c.verdict.reason : c.reason) << c.what;
    EXPECT_EQ(d.rule, c.verdict.rule) << c.what;
  }
}

// The timings are the ones given, not built in.
TEST(NextAction, FollowsTheTimingsItIsGiven) {
  MonitorTimings t;
  t.escalateAfter = 300ms;
  t.cancelTimeout = 1s;
  EXPECT_EQ(NextAction(kReader, 299ms, true, kMayGiveUp, t).step, Step::Wait);
  EXPECT_EQ(NextAction(kReader, 300ms, true, kMayGiveUp, t).step, Step::Terminate);
  EXPECT_EQ(NextAction(kWriter, 999ms, false, kMayGiveUp, t).step, Step::Spare);
  EXPECT_EQ(NextAction(kWriter, 1s, false, kMayGiveUp, t).step, Step::GiveUp);
}

// Spared because of the run's choice or the login's rights, as opposed to
// the session's own judgement: said, so that each is reported once.
TEST(NextAction, SaysWhatHeldItBack) {
  const MonitorTimings t;
  const Decision never = NextAction(kReader, 3s, true, kNever, t);
  EXPECT_TRUE(never.neverTerminateHeld);
  EXPECT_FALSE(never.cannotSignal);
  const Decision noRight = NextAction(kReader, 0ms, false, kNoRight, t);
  EXPECT_TRUE(noRight.cannotSignal);
  EXPECT_FALSE(noRight.neverTerminateHeld);
  const Decision own = NextAction(kWriter, 0ms, false, kMayGiveUp, t);
  EXPECT_FALSE(own.cannotSignal);
  EXPECT_FALSE(own.neverTerminateHeld);
}

}  // namespace
}  // namespace limpera::vacuum
