#include "db/pg_error.h"

namespace limpera::db::pg {

Error Error::Wrap(std::string_view context) const {
  Error e = *this;
  e.message = std::string(context) + ": " + message;
  e.wrapped = true;
  return e;
}

Error ClientError(std::string message) {
  return Error{ErrorKind::Client, std::move(message), {}, false};
}

}  // namespace limpera::db::pg
