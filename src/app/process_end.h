#pragma once
// The way out that every run mode shares, bounded whatever the network does.
#include "run/run_owner.h"

namespace limpera::app {

// Ends the run in progress (run::RunOwner::Stop: cancelled, waited for at
// most run::kRunStopLimit, its sessions cut after run::kRunStopGrace), then
// makes every session of the process give up its waits
// (db::pg::GiveUpEverySession), so that the requests still in progress end
// at once instead of holding the server's close on a silent network. After
// this no session can be opened. Called once, on the run mode's way out.
void EndRunsAndSessions(run::RunOwner& runs);

}  // namespace limpera::app
