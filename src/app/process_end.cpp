#include "app/process_end.h"

#include "db/pg_conn.h"

namespace limpera::app {

void EndRunsAndSessions(run::RunOwner& runs) {
  runs.Stop();
  db::pg::GiveUpEverySession();
}

}  // namespace limpera::app
