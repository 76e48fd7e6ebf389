#pragma once
// What the blocker monitor did to one blocking session: spared it, asked
// its statement to stop, or ended the session; with the reason and what the
// session looked like then. The run lists these in its records and its live
// log, so that a DBA can see who was signalled and who was left alone.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/backend_info.h"

namespace limpera::vacuum {

enum class SessionAction {
  Spared,      // judged unsafe: never signalled
  Cancelled,   // sent a cancel request
  Terminated,  // ended with pg_terminate_backend
};

// "spared", "cancelled", "terminated".
std::string_view SessionActionText(SessionAction a);

struct SessionRecord {
  SessionAction action = SessionAction::Spared;
  std::string reason;        // the judgement's reason
  bool accepted = true;      // the server accepted the signal (always true for Spared)
  db::ActivityInfo session;  // the sample the judgement was made on (PID 0 for a prepared transaction)
  // Set when the blocker is a prepared transaction rather than a session:
  // always Spared, since nothing can signal it.
  std::optional<db::PreparedXact> prepared = std::nullopt;
};

// Receives each new record as the monitor makes it, from the monitor's
// thread; must be cheap and must not throw (a throw is swallowed).
using SessionFn = std::function<void(const SessionRecord&)>;

}  // namespace limpera::vacuum
