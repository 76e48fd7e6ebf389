#include "db/backend_info.h"

namespace limpera::db {

// The one place where SQLSTATE codes become meaning.
bool IsDeadlockDetected(const pg::Error& err) { return err.IsServerReport() && err.sqlstate == "40P01"; }
bool IsQueryCanceled(const pg::Error& err) { return err.IsServerReport() && err.sqlstate == "57014"; }
bool IsDeadlockDetected(const pg::Error* err) { return err && IsDeadlockDetected(*err); }
bool IsQueryCanceled(const pg::Error* err) { return err && IsQueryCanceled(*err); }

}  // namespace limpera::db
