#pragma once
// The one error type of the PostgreSQL layer. Every failure of pg::Conn and
// pg::Result is returned as a value of this type; nothing is thrown. What an
// error means to the program (a cancel, a deadlock, a refused TLS session) is
// asked of the error itself, here and nowhere else.
#include <string>
#include <string_view>

namespace limpera::db::pg {

enum class ErrorKind {
  Connection,  // the session could not be opened, or was lost
  Server,      // the server answered with an error report (SQLSTATE set)
  Client,      // refused before reaching the server: bad parameter, unreadable value, wrong row count
  Busy,        // the connection is being used by another thread right now
  Unsupported, // the session opened, but its server is a version limpera does not work with
};

// The server error reports the program acts on; every other report is Other.
enum class ServerCondition {
  None,              // not a server report
  QueryCanceled,     // 57014: a cancel request (ours or another session's) or statement_timeout
  DeadlockDetected,  // 40P01: the server chose this statement as the deadlock's victim
  NoPrivilege,       // 42501: the login may not do this
  LockNotAvailable,  // 55P03: lock_timeout passed while waiting for a lock
  UndefinedTable,    // 42P01: the table named does not exist (or no longer)
  Other,
};

// The one mapping from SQLSTATE to a condition.
ServerCondition ConditionOf(ErrorKind kind, std::string_view sqlstate);

struct Error {
  ErrorKind kind = ErrorKind::Client;
  std::string message;   // the text as libpq or the server gave it, without a final line break
  std::string sqlstate;  // five characters for server reports; empty otherwise

  // True when the session itself is gone or never existed (reconnect, don't retry).
  bool IsConnectionFailure() const { return kind == ErrorKind::Connection; }
  // True for an error report sent by the server.
  bool IsServerReport() const { return kind == ErrorKind::Server; }

  ServerCondition Condition() const { return ConditionOf(kind, sqlstate); }
  bool IsQueryCanceled() const { return Condition() == ServerCondition::QueryCanceled; }
  bool IsDeadlockDetected() const { return Condition() == ServerCondition::DeadlockDetected; }

  // True when the session failed because the server refused TLS: the server's
  // own wording ("server refused TLS", "refused TLS connection") and libpq's
  // ("server does not support SSL, but SSL was required"). A refusal carries
  // no SQLSTATE, so the message decides.
  bool IsTLSRefused() const;
};

// Errors made on the client side.
Error ClientError(std::string message);

}  // namespace limpera::db::pg
