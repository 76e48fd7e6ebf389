#pragma once
// What the blocker monitor does next about one blocker: the escalation
// ladder as a pure decision over the session's judgement, how long the
// blocking has lasted, what was done to it already and what the run allows.
// No database, no clock, no state: the monitor reads, asks, acts, records.
#include <chrono>
#include <string>

#include "vacuum/monitor_timings.h"
#include "vacuum/safe_to_terminate.h"

namespace limpera::vacuum {

enum class Step {
  Wait,       // nothing this poll (cancelled already, termination not yet due)
  Spare,      // left alone, with the decision's reason
  Cancel,     // ask its statement to stop
  Terminate,  // end the session
  GiveUp,     // the statement gives up its table: this blocker outlasted the time limit
};

// "wait", "spare", "cancel", "terminate", "give up".
const char* StepText(Step s);

// What the run allows the monitor.
struct Choices {
  bool canTerminate = false;          // the login may signal other backends
  bool neverTerminate = false;        // cancel only: a blocker due for termination is spared
  bool terminateIdleWriters = false;  // a transaction idle past the limit may be ended with its pending writes
  bool mayGiveUp = false;             // the statement gives up once the blocking lasts cancelTimeout
};

struct Decision {
  Step step = Step::Wait;
  std::string reason;  // why: the judgement's reason, or what held the monitor back
  // The rule behind the reason, stable while the reason's figures change.
  // For the two reasons below it is the judgement's own.
  SafetyRule rule = SafetyRule::UnknownState;
  bool neverTerminateHeld = false;  // spared only because the run asked never to terminate
  bool cannotSignal = false;        // spared only because the login may not signal
};

// The reason recorded for a blocker that would have been terminated, in a
// run that asked never to terminate sessions.
inline constexpr const char* kNeverTerminateReason = "não encerrada: execução com \"nunca encerrar sessões\"";
// The reason recorded for a blocker that would have been signalled by a
// login with the right to.
inline constexpr const char* kCannotSignalReason = "sem permissão para sinalizar conexões";

// The ladder. A session the judgement says may be signalled (or, with
// terminateIdleWriters, an idle transaction whose only fault is its pending
// writes) is cancelled at first sight, then terminated once the blocking has
// lasted escalateAfter — or spared there under neverTerminate; any other
// blocker, and every blocker of a login that may not signal, is spared.
// With mayGiveUp, once `waited` reaches cancelTimeout every blocker that
// this step does not terminate makes the statement give up.
Decision NextAction(const SafetyVerdict& verdict, std::chrono::milliseconds waited, bool alreadyCancelled,
                    const Choices& choices, const MonitorTimings& timings);

}  // namespace limpera::vacuum
