#pragma once
// A message the server sends beside a statement's result instead of failing
// it: a NOTICE, a WARNING, an INFO. A VACUUM the login may not run on a
// table answers with a WARNING and completes "successfully" having done
// nothing, so what a statement did is only known with its notices read.
#include <string>

#include "db/pg_error.h"

namespace limpera::db::pg {

struct Notice {
  std::string severity;  // the server's own word, never translated: "WARNING", "NOTICE", "INFO", "LOG", "DEBUG"
  std::string sqlstate;  // five characters; "01000" for a plain warning
  std::string message;   // the primary message, in the server's language (lc_messages)

  bool IsWarning() const { return severity == "WARNING"; }
  ServerCondition Condition() const { return ConditionOf(ErrorKind::Server, sqlstate); }
};

}  // namespace limpera::db::pg
