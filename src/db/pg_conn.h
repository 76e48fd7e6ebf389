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
//
// No call waits on the network without a limit it can be pulled out of: a
// statement waits for its reply in short turns, between which it looks at
// the signals its session watches (SessionWatch, GiveUpEverySession); the
// connection set-up is bounded by its time-out and watches the same
// signals; a cancel request runs on a thread of its own and is waited for
// up to a deadline.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pg_error.h"
#include "db/pg_notice.h"
#include "db/pg_params.h"
#include "db/pg_result.h"
#include "sync/once_signal.h"

namespace limpera::db::pg {

// How every session watches its path to the server. An idle path is probed
// after kKeepalivesIdle, then every kKeepalivesInterval, and given up after
// kKeepalivesCount probes without an answer (20 s in all; Windows sends ten
// probes whatever the count says: 30 s); data the server has not
// acknowledged for kTcpUserTimeout ends the session too (where the system
// has that time-out; libpq leaves it out elsewhere). All well within the
// minute a run may take to notice that its server is gone.
inline constexpr std::chrono::seconds kKeepalivesIdle{10};
inline constexpr std::chrono::seconds kKeepalivesInterval{2};
inline constexpr int kKeepalivesCount = 5;
inline constexpr std::chrono::milliseconds kTcpUserTimeout{25000};
static_assert(kKeepalivesIdle + kKeepalivesInterval * std::max(kKeepalivesCount, 10) <= std::chrono::seconds(30) &&
                  kTcpUserTimeout <= std::chrono::seconds(30),
              "a dead path must be noticed well within the minute a run has to end");

// How long a cancel request is waited for before its caller goes on (the
// request itself goes on, on its own thread, holding only what it needs).
inline constexpr std::chrono::milliseconds kCancelDeadline{5000};

// A reason for a session to stop waiting on the network: once `signal` is
// closed, a statement waiting for its reply returns at once with
// ErrorKind::Connection and the message `why`, the session is closed, and
// nothing more is sent on it; a set-up in progress is abandoned the same
// way, and none is begun.
struct GiveUpWhen {
  std::shared_ptr<const sync::OnceSignal> signal;
  std::string why;
};

// What a session watches besides its keepalives. A stuck proxy or tunnel
// keeps a connection open and acknowledged while nothing reaches the
// server, which no TCP probe sees: a session with a silence limit notices
// it. When a statement has heard nothing from the server for `silenceLimit`
// a cancel request is sent for it; a server that is there answers the
// cancel and ends the statement (SQLSTATE 57014). When the cancel cannot be
// delivered within kCancelDeadline, or the statement has still not ended
// kCancelDeadline after it was, the server is taken for unreachable: the
// session gives up (ErrorKind::Connection, "o servidor não respondeu em
// N s") and `onSilence`, when set, is closed — a signal the caller's other
// sessions to the same server may watch. Only for sessions whose
// statements are all short: a long statement would be cancelled.
struct SessionWatch {
  std::vector<GiveUpWhen> giveUpWhen;
  std::optional<std::chrono::milliseconds> silenceLimit;
  std::shared_ptr<sync::OnceSignal> onSilence;
};

// For the end of the process: from now on every session gives up as if
// each watched a closed signal ("o programa está sendo encerrado"), so no
// thread of the process is left waiting on a server. Never undone. Any
// thread.
void GiveUpEverySession();

// What became of a cancel request.
enum class CancelDelivery {
  Delivered,  // the server took the request (the statement, if still running, is being stopped)
  Pending,    // no answer within the deadline; the request goes on without the caller
  Failed,     // it could not be sent (no session, no route, refused); `error` says why
};
struct CancelOutcome {
  CancelDelivery delivery = CancelDelivery::Failed;
  std::string error;
  bool Delivered() const { return delivery == CancelDelivery::Delivered; }
};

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
  SessionWatch watch;          // not part of the connection string
};

// The connection string Open uses, exposed for tests. Always asks for the
// keepalives and the user time-out above.
std::string BuildConnInfo(const ConnectSettings& s);

class Conn {
 public:
  Conn();  // no session: IsOpen() is false and every use fails
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Opens a session; blocks up to connectTimeoutS, less when a signal it
  // watches is closed meanwhile. Error kind Connection.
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

  // Asks the server to cancel the statement this session is running now,
  // on a thread of its own, and waits for the answer at most `deadline`
  // (zero: not at all). Safe from any thread while another thread runs a
  // statement here; does not take the use guard. The Conn object must stay
  // alive during the call (the request's thread does not need it).
  CancelOutcome CancelRequest(std::chrono::milliseconds deadline = kCancelDeadline);

  // Backend process id of the session (0 when not open). Any thread.
  std::int32_t BackendPID() const;
  // True when the session runs over TLS.
  bool UsesTLS() const;
  // The server's server_version_num (170002 for 17.2; 0 when not open), as
  // the server reported it when the session started: no round trip. Any
  // thread. Statements whose form differs between versions choose it here.
  int ServerVersionNum() const;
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
