#pragma once
// Owner of one PostgreSQL session (PGconn). Move-only; PQfinish in the
// destructor. One thread uses it at a time: a second concurrent use is
// refused with ErrorKind::Busy instead of corrupting the session. A cancel
// of the statement in flight may come from any thread (CancelRequest).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "db/pg_error.h"
#include "db/pg_params.h"
#include "db/pg_result.h"

namespace limpera::db::pg {

// Everything that decides where a session goes and how. Nothing else is
// taken from the process environment (PGHOST, PGSSLMODE, PGSERVICE, …) or
// from files in the home folder (.pgpass, root.crt).
struct ConnectSettings {
  std::string host;
  std::uint16_t port = 5432;
  std::string user;
  std::string password;
  std::string dbname;
  bool tls = true;             // true: TLS required, server certificate not checked; false: no TLS at all
  int connectTimeoutS = 10;    // bounds the whole connection set-up
  std::string applicationName = "limpera";  // what pg_stat_activity shows for the session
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
  // The server's server_version_num (170002 for 17.2; 0 when not open), as
  // the server reported it when the session started: no round trip. Any
  // thread. Statements whose form differs between versions choose it here.
  int ServerVersionNum() const;

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace limpera::db::pg
