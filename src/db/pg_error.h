#pragma once
// The one error type of the PostgreSQL layer. Every failure of pg::Conn and
// pg::Result is returned as a value of this type; nothing is thrown.
#include <string>

namespace limpera::db::pg {

enum class ErrorKind {
  Connection,  // the session could not be opened, or was lost
  Server,      // the server answered with an error report (SQLSTATE set)
  Client,      // refused before reaching the server: bad parameter, unreadable value, wrong row count
  Busy,        // the connection is being used by another thread right now
};

struct Error {
  ErrorKind kind = ErrorKind::Client;
  std::string message;   // the text as libpq or the server gave it, without a final line break
  std::string sqlstate;  // five characters for server reports; empty otherwise
  bool wrapped = false;  // true when this error only carries another one inside a wider context

  // True when the session itself is gone or never existed (reconnect, don't retry).
  bool IsConnectionFailure() const { return kind == ErrorKind::Connection; }
  // True for an error report sent by the server, not one wrapped into another error.
  bool IsServerReport() const { return kind == ErrorKind::Server && !wrapped; }

  // The same error inside a wider context: "context: message". The SQLSTATE is
  // kept for display, but the result no longer counts as a server report.
  Error Wrap(std::string_view context) const;
};

// Errors made on the client side.
Error ClientError(std::string message);

}  // namespace limpera::db::pg
