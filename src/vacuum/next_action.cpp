#include "vacuum/next_action.h"

namespace limpera::vacuum {

const char* StepText(Step s) {
  switch (s) {
    case Step::Wait: return "wait";
    case Step::Spare: return "spare";
    case Step::Cancel: return "cancel";
    case Step::Terminate: return "terminate";
    case Step::GiveUp: return "give up";
  }
  return "wait";
}

namespace {

// The ladder without the time limit.
Decision ladder(const SafetyVerdict& verdict, std::chrono::milliseconds waited, bool alreadyCancelled,
                const Choices& choices, const MonitorTimings& timings) {
  const bool signalable = verdict.safe || (verdict.pendingWrites && choices.terminateIdleWriters);
  if (!signalable) return {Step::Spare, verdict.reason, verdict.rule};
  if (!choices.canTerminate) {
    Decision d{Step::Spare, kCannotSignalReason, verdict.rule};
    d.cannotSignal = true;
    return d;
  }
  if (!alreadyCancelled) return {Step::Cancel, verdict.reason, verdict.rule};
  if (waited < timings.escalateAfter) return {Step::Wait, verdict.reason, verdict.rule};
  if (choices.neverTerminate) {
    Decision d{Step::Spare, kNeverTerminateReason, verdict.rule};
    d.neverTerminateHeld = true;
    return d;
  }
  return {Step::Terminate, verdict.reason, verdict.rule};
}

}  // namespace

Decision NextAction(const SafetyVerdict& verdict, std::chrono::milliseconds waited, bool alreadyCancelled,
                    const Choices& choices, const MonitorTimings& timings) {
  Decision d = ladder(verdict, waited, alreadyCancelled, choices, timings);
  // A blocker ended in this very step no longer holds the table.
  if (choices.mayGiveUp && waited >= timings.cancelTimeout && d.step != Step::Terminate) d.step = Step::GiveUp;
  return d;
}

}  // namespace limpera::vacuum
