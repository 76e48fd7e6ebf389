#pragma once
// Owner of one PostgreSQL session (PGconn). Move-only; PQfinish in the
// destructor. One thread uses it at a time: a second concurrent use is
// refused with ErrorKind::Busy instead of corrupting the session. A cancel
// of the statement in flight may come from any thread (CancelRequest).
//
// What the server says beside a result (NOTICE, WARNING, …) never goes to
// standard error: each notice is written to the process log at once
// ("Aviso do servidor …", see SetNoticeSubject) and kept for the caller
// (TakeNotices).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/pg_error.h"
#include "db/pg_notice.h"
#include "db/pg_params.h"
#include "db/pg_result.h"

namespace limpera::db::pg {

// Everything that decides where a session goes and how. Unless
// libpqDefaults is set, nothing else is taken from the process environment
// (PGHOST, PGSSLMODE, PGSERVICE, …) or from files in the home folder
// (.pgpass, root.crt).
struct ConnectSettings {
  std::string host;
  std::uint16_t port = 5432;
  std::string user;
  std::string password;
  std::string dbname;
  bool tls = true;             // true: TLS required, server certificate not checked; false: no TLS at all
  int connectTimeoutS = 10;    // bounds the whole connection set-up
  std::string applicationName = "limpera";  // what pg_stat_activity shows for the session
  // As psql: host, port, user, password and dbname left empty (port 0) are
  // left out of the connection string, so libpq takes them from PGHOST,
  // PGPORT, …, the service file (PGSERVICE) and the password file (PGPASSFILE,
  // ~/.pgpass). A host given clears PGHOSTADDR, so the session goes where the
  // host names.
  bool libpqDefaults = false;
  // With libpqDefaults: `tls` is ignored and every TLS setting (sslmode,
  // certificates) is libpq's own, from the environment or service file.
  bool libpqTls = false;
};

// The connection string Open uses, exposed for tests.
std::string BuildConnInfo(const ConnectSettings& s);

class Conn {
 public:
  Conn();  // no session: IsOpen() is false and every use fails
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Opens a session; blocks up to connectTimeoutS. Error kind Connection.
  static std::expected<Conn, Error> Open(const ConnectSettings& settings);

  bool IsOpen() const;
  // Ends the session; the Conn is then empty. Must not race a use.
  void Close();

  // One statement (or several separated by ";", the last result returned)
  // without parameters, sent as it stands.
  std::expected<Result, Error> Exec(std::string_view sql);
  // One statement with bound parameters.
  std::expected<Result, Error> Exec(std::string_view sql, const Params& params);
  // The same statement as Exec(sql, params), planned once per session: it
  // is prepared under `name` the first time this session runs it, then
  // executed by name. Where the prepare fails, or the server no longer knows
  // the name (DEALLOCATE, DISCARD ALL), the statement is sent as Exec sends
  // it, so the caller gets the same result either way. A name stands for
  // one text: a different text under a name already prepared is sent plain.
  // Not for use inside an explicit transaction block (a failed prepare there
  // would abort it).
  std::expected<Result, Error> ExecPrepared(std::string_view name, std::string_view sql, const Params& params);

  // Exactly one row with a non-NULL first column.
  template <class T>
  std::expected<T, Error> QueryValue(std::string_view sql, const Params& params = Params()) {
    auto r = Exec(sql, params);
    if (!r) return std::unexpected(r.error());
    if (auto one = r->ExpectOneRow(); !one) return std::unexpected(one.error());
    return r->template Value<T>(0, 0);
  }

  // Asks the server to cancel the statement this session is running now.
  // Safe from any thread while another thread runs a statement here; does
  // not take the use guard. The Conn object must stay alive during the call.
  std::expected<void, Error> CancelRequest();

  // Backend process id of the session (0 when not open). Any thread.
  std::int32_t BackendPID() const;
  // True when the session runs over TLS.
  bool UsesTLS() const;
  // The server's version as server_version_num gives it (150004 for 15.4,
  // 170002 for 17.2), read when the session opened; 0 when not open.
  int ServerVersion() const;

  // The notices the server sent on this session since the previous call
  // (or since it opened), oldest first. At most kKeptNotices are kept: a
  // session nobody asks drops the oldest (each was logged already). Any
  // thread.
  std::vector<Notice> TakeNotices();
  static constexpr std::size_t kKeptNotices = 64;
  // What the session's statements are about from now on, for the log line of
  // each notice: "Aviso do servidor (<subject>): <message> [<severity>
  // <sqlstate>]"; empty (the default) leaves the parenthesis out. Any thread.
  void SetNoticeSubject(std::string subject);

  // Where the open session went, as libpq resolved it (the socket folder as
  // host for a local socket); empty texts and port 0 when not open.
  struct Endpoint {
    std::string host;
    int port = 0;
    std::string user;
    std::string dbname;
  };
  Endpoint Reached() const;

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Names the subject of a session's notices for one scope, and clears it
// when the scope ends. The Conn must outlive the scope.
class NoticeSubjectScope {
 public:
  NoticeSubjectScope(Conn& conn, std::string subject) : conn_(conn) { conn_.SetNoticeSubject(std::move(subject)); }
  ~NoticeSubjectScope() { conn_.SetNoticeSubject({}); }
  NoticeSubjectScope(const NoticeSubjectScope&) = delete;
  NoticeSubjectScope& operator=(const NoticeSubjectScope&) = delete;

 private:
  Conn& conn_;
};

}  // namespace limpera::db::pg
