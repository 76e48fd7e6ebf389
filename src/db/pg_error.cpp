#include "db/pg_error.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "fmtutil/trim.h"

namespace limpera::db::pg {

ServerCondition ConditionOf(ErrorKind kind, std::string_view sqlstate) {
  if (kind != ErrorKind::Server) return ServerCondition::None;
  if (sqlstate == "57014") return ServerCondition::QueryCanceled;
  if (sqlstate == "40P01") return ServerCondition::DeadlockDetected;
  if (sqlstate == "42501") return ServerCondition::NoPrivilege;
  if (sqlstate == "55P03") return ServerCondition::LockNotAvailable;
  if (sqlstate == "42P01") return ServerCondition::UndefinedTable;
  return ServerCondition::Other;
}

bool Error::IsTLSRefused() const {
  static constexpr std::array<std::string_view, 3> kWordings = {
      "server refused tls", "refused tls connection", "server does not support ssl, but ssl was required"};
  // The wordings are stored in lower case, so the message is lowered to match in any casing.
  const std::string low = fmtutil::AsciiLower(message);
  return std::any_of(kWordings.begin(), kWordings.end(), [&](std::string_view w) { return low.find(w) != std::string::npos; });
}

Error ClientError(std::string message) { return Error{ErrorKind::Client, std::move(message), {}}; }

}  // namespace limpera::db::pg
