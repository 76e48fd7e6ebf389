#include "db/pg_conn.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include "fmtutil/log_text.h"
#include "platform/socket.h"

namespace limpera::db::pg {
namespace {

// A path that cannot exist (/dev/null is no folder): libpq then neither
// loads a root certificate to verify against nor a client certificate.
constexpr const char* kNoFile = "/dev/null/limpera-none";

// Quoting lets a value be empty or hold blanks; quotes and backslashes are escaped, so pa'ss
// becomes 'pa\'ss' and cannot start another keyword.
void appendKV(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += "='";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "' ";
}

// libpq ends its messages with a line break; a null message becomes an empty string.
std::string trimmedMessage(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A claim that never waits. Only the guard that set the flag clears it, so a refused second caller
// leaves the first one's claim in place.
class UseGuard {
 public:
  explicit UseGuard(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    // Acquire here pairs with release in the destructor, so the next thread sees what the previous
    // user wrote to the session and to the prepared map.
    owned_ = flag_.compare_exchange_strong(expected, true, std::memory_order_acquire);
  }
  ~UseGuard() {
    if (owned_) flag_.store(false, std::memory_order_release);
  }
  UseGuard(const UseGuard&) = delete;
  UseGuard& operator=(const UseGuard&) = delete;
  bool owned() const { return owned_; }

 private:
  std::atomic<bool>& flag_;
  bool owned_ = false;
};

const char* fieldOr(const PGresult* r, int field, const char* fallback) {
  const char* v = PQresultErrorField(r, field);
  return v && *v ? v : fallback;
}

// Where a session's notices go: the log at once, and a short list for the
// caller. libpq calls receive() on the thread that runs the statement; the
// list and the subject are also read and set from others.
class NoticeBox {
 public:
  void receive(const PGresult* r) {
    if (!r) return;
    Notice n;
    n.severity = fieldOr(r, PG_DIAG_SEVERITY_NONLOCALIZED, fieldOr(r, PG_DIAG_SEVERITY, ""));
    n.sqlstate = fieldOr(r, PG_DIAG_SQLSTATE, "");
    n.message = trimmedMessage(fieldOr(r, PG_DIAG_MESSAGE_PRIMARY, PQresultErrorMessage(r)));
    std::string subject;
    {
      std::lock_guard lock(mu_);
      subject = subject_;
      if (kept_.size() == Conn::kKeptNotices) kept_.pop_front();
      kept_.push_back(n);
    }
    const std::string about = subject.empty() ? std::string() : " (" + fmtutil::LogSafe(subject) + ")";
    spdlog::info("Aviso do servidor{}: {} [{} {}]", about, fmtutil::LogSafe(n.message), fmtutil::LogSafe(n.severity),
                 fmtutil::LogSafe(n.sqlstate));
  }
  std::vector<Notice> take() {
    std::lock_guard lock(mu_);
    std::vector<Notice> out(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
    kept_.clear();
    return out;
  }
  void setSubject(std::string subject) {
    std::lock_guard lock(mu_);
    subject_ = std::move(subject);
  }

 private:
  std::mutex mu_;
  std::string subject_;
  std::deque<Notice> kept_;
};

// libpq's entry: nothing may be thrown back into C.
void receiveNotice(void* arg, const PGresult* r) noexcept {
  try {
    static_cast<NoticeBox*>(arg)->receive(r);
  } catch (...) {
    // A notice that cannot be kept or logged is lost; the statement is not.
  }
}

using Clock = std::chrono::steady_clock;

// How often a wait on the network looks up from the socket to see whether
// it should give up.
constexpr std::chrono::milliseconds kWaitTurn{100};

// Once a cancel request was delivered, how long the statement has to end
// before the server is taken for unreachable after all.
constexpr std::chrono::milliseconds kCancelGrace = kCancelDeadline;

constexpr const char* kProcessEnding = "o programa está sendo encerrado";

// Closed by GiveUpEverySession. Never destroyed: threads that outlive main
// may still look at it.
sync::OnceSignal& processEnding() {
  static auto* s = new sync::OnceSignal;
  return *s;
}

// The reason to stop waiting, when there is one now.
std::optional<std::string> giveUpReason(const SessionWatch& w) {
  if (processEnding().Closed()) return std::string(kProcessEnding);
  for (const auto& g : w.giveUpWhen)
    if (g.signal && g.signal->Closed()) return g.why;
  return std::nullopt;
}

// One cancel request on a thread of its own. The thread shares the request
// data and the answer's slot, nothing else, so it may outlive whoever asked.
struct CancelAttempt {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool delivered = false;
  std::string error;

  static std::shared_ptr<CancelAttempt> Start(std::shared_ptr<PGcancel> cancel) {
    auto a = std::make_shared<CancelAttempt>();
    try {
      std::thread([a, cancel = std::move(cancel)] {
        char errbuf[256] = {0};
        const bool ok = PQcancel(cancel.get(), errbuf, sizeof errbuf) == 1;
        {
          std::lock_guard lock(a->mu);
          a->done = true;
          a->delivered = ok;
          if (!ok) a->error = trimmedMessage(errbuf);
        }
        a->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lock(a->mu);
      a->done = true;
      a->error = e.what();
    }
    return a;
  }

  CancelOutcome Wait(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, deadline, [&] { return done; });
    if (!done) return {CancelDelivery::Pending, {}};
    if (delivered) return {CancelDelivery::Delivered, {}};
    return {CancelDelivery::Failed, error};
  }
};

// Waits for the socket to be readable (or writable) for one turn; true
// when it is, or when TLS already holds decrypted bytes the socket poll
// cannot see.
bool waitTurn(PGconn* conn, bool forWrite) {
  const int sock = PQsocket(conn);
  if (sock < 0) return true;  // libpq reports the lost socket at the next call
  if (!forWrite) {
    if (auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL")); ssl && SSL_pending(ssl) > 0) return true;
    return platform::WaitReadable(static_cast<platform::SocketHandle>(sock), kWaitTurn);
  }
  return platform::WaitWritable(static_cast<platform::SocketHandle>(sock), kWaitTurn);
}

}  // namespace

void GiveUpEverySession() { processEnding().Close(); }

struct Conn::Impl {
  PGconn* conn = nullptr;
  std::mutex cancelMu;  // guards cancel against Close
  std::shared_ptr<PGcancel> cancel;  // shared with the cancel requests' threads
  std::atomic<bool> inUse{false};
  std::atomic<std::int32_t> pid{0};
  int serverVersion = 0;
  NoticeBox notices;  // libpq holds its address: an Impl never moves
  SessionWatch watch;
  // The statements prepared on this session: name → text. A new session
  // (Open makes a new Impl) starts with none.
  std::map<std::string, std::string, std::less<>> prepared;

  ~Impl() { finish(); }
  void finish() {
    {
      std::lock_guard lock(cancelMu);
      cancel.reset();
    }
    if (conn) {
      // The goodbye message is sent only if it goes without waiting: a
      // path that stopped taking bytes must not hold the close.
      PQsetnonblocking(conn, 1);
      PQfinish(conn);
    }
    conn = nullptr;
    pid = 0;
    serverVersion = 0;
    prepared.clear();
  }

  std::shared_ptr<PGcancel> cancelHandle() {
    std::lock_guard lock(cancelMu);
    return cancel;
  }

  // The session gives up: closed, with the error the caller gets.
  Error giveUp(std::string why) {
    finish();
    return Error{ErrorKind::Connection, std::move(why), {}};
  }

  // Sends what libpq holds for the server, waiting in turns.
  std::optional<Error> flush() {
    for (;;) {
      const int left = PQflush(conn);
      if (left == 0) return std::nullopt;
      if (left < 0) return errorFrom(nullptr);
      if (auto why = giveUpReason(watch)) return giveUp(std::move(*why));
      // The server may be sending while we send: reading keeps it going.
      const int sock = PQsocket(conn);
      if (sock >= 0 && platform::WaitReadable(static_cast<platform::SocketHandle>(sock), std::chrono::milliseconds(0)) &&
          !PQconsumeInput(conn))
        return errorFrom(nullptr);
      waitTurn(conn, true);
    }
  }

  // Watches the silence of one statement: the cancel request it sent, and
  // when the server was last heard from.
  struct Silence {
    Clock::time_point lastHeard = Clock::now();
    std::shared_ptr<CancelAttempt> cancel;
    Clock::time_point cancelSentAt;
    std::optional<Clock::time_point> deliveredAt;
  };

  // True when the session must give up for silence now.
  bool silentTooLong(Silence& s) {
    if (!watch.silenceLimit) return false;
    const auto now = Clock::now();
    if (!s.cancel) {
      if (now - s.lastHeard < *watch.silenceLimit) return false;
      auto handle = cancelHandle();
      if (!handle) return true;
      s.cancel = CancelAttempt::Start(std::move(handle));
      s.cancelSentAt = now;
      return false;
    }
    if (!s.deliveredAt) {
      const auto out = s.cancel->Wait(std::chrono::milliseconds(0));
      if (out.delivery == CancelDelivery::Failed) return true;
      if (out.delivery == CancelDelivery::Pending) return now - s.cancelSentAt >= kCancelDeadline;
      s.deliveredAt = now;
    }
    return now - *s.deliveredAt >= kCancelGrace;
  }

  Error silenceError() {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(*watch.silenceLimit).count();
    spdlog::info("Servidor sem resposta há mais de {} s — sessão {} abandonada", limit, pid.load());
    if (watch.onSilence) watch.onSilence->Close();
    return giveUp(fmt::format("o servidor não respondeu em {} s", limit));
  }

  // The reply to what was just sent: the last result, as PQexec gives it,
  // waiting in turns and giving up when the session must.
  std::expected<Result, Error> await(bool sent) {
    if (!sent) return std::unexpected(errorFrom(nullptr));
    if (auto failed = flush()) return std::unexpected(std::move(*failed));
    Result last;
    Silence silence;
    for (;;) {
      if (!PQconsumeInput(conn)) {
        // Lost mid-reply (libpq's message says how), or a reply half read
        // that cannot be resumed: either way this statement has no result.
        Error e = errorFrom(nullptr);
        if (PQstatus(conn) != CONNECTION_BAD) finish();
        return std::unexpected(std::move(e));
      }
      while (!PQisBusy(conn)) {
        PGresult* r = PQgetResult(conn);
        if (!r) return finishResult(std::move(last));
        last = Result(r);
        silence.lastHeard = Clock::now();
        if (PQstatus(conn) == CONNECTION_BAD) return finishResult(std::move(last));
      }
      if (auto why = giveUpReason(watch)) return std::unexpected(giveUp(std::move(*why)));
      if (silentTooLong(silence)) return std::unexpected(silenceError());
      if (waitTurn(conn, false)) silence = Silence{};  // heard from: the server is there
    }
  }

  // Whether `name` is prepared here with exactly `sql`, and whether the name
  // is free to be prepared with it.
  bool isPrepared(std::string_view name, std::string_view sql) const {
    auto it = prepared.find(name);
    return it != prepared.end() && it->second == sql;
  }
  bool canPrepare(std::string_view name) const { return !name.empty() && prepared.find(name) == prepared.end(); }

  std::optional<Error> mustGiveUp() {
    if (auto why = giveUpReason(watch)) return giveUp(std::move(*why));
    return std::nullopt;
  }

  std::expected<Result, Error> execText(const std::string& sql) {
    if (auto stop = mustGiveUp()) return std::unexpected(std::move(*stop));
    return await(PQsendQuery(conn, sql.c_str()) == 1);
  }

  std::expected<Result, Error> execPlain(const std::string& sql, const Params& params) {
    if (auto stop = mustGiveUp()) return std::unexpected(std::move(*stop));
    auto values = params.ValuePointers();
    return await(PQsendQueryParams(conn, sql.c_str(), params.Count(), params.Types().data(), values.data(), nullptr,
                                   nullptr, 0) == 1);
  }

  std::expected<Result, Error> execNamed(const std::string& name, const Params& params) {
    if (auto stop = mustGiveUp()) return std::unexpected(std::move(*stop));
    auto values = params.ValuePointers();
    return await(PQsendQueryPrepared(conn, name.c_str(), params.Count(), values.data(), nullptr, nullptr, 0) == 1);
  }

  std::expected<Result, Error> prepare(const std::string& name, const std::string& sql, const Params& params) {
    if (auto stop = mustGiveUp()) return std::unexpected(std::move(*stop));
    return await(PQsendPrepare(conn, name.c_str(), sql.c_str(), params.Count(), params.Types().data()) == 1);
  }

  // A prepared statement the server no longer has: forget it, so the next
  // use prepares it again.
  bool forgetIfUnknown(const std::string& name, const std::expected<Result, Error>& r) {
    // SQLSTATE 26000 means the statement name is unknown to the server. Any other error keeps the
    // record, as the statement itself still exists.
    if (r || r.error().sqlstate != "26000") return false;
    prepared.erase(name);
    return true;
  }

  Error errorFrom(const PGresult* r) const {
    Error e;
    const char* msg = r ? PQresultErrorMessage(r) : nullptr;
    e.message = trimmedMessage(msg && *msg ? msg : PQerrorMessage(conn));
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (state) e.sqlstate = state;
    if (PQstatus(conn) == CONNECTION_BAD) {
      e.kind = ErrorKind::Connection;
    } else if (state) {
      e.kind = ErrorKind::Server;
    } else {
      e.kind = ErrorKind::Client;
    }
    return e;
  }

  std::expected<Result, Error> finishResult(Result r) const {
    if (!r.get()) return std::unexpected(errorFrom(nullptr));
    switch (PQresultStatus(r.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        return r;
      default:
        return std::unexpected(errorFrom(r.get()));
    }
  }
};

Conn::Conn() = default;
Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

namespace {

// Every session watches its path, whoever filled in the rest.
void appendKeepalives(std::string& ci) {
  appendKV(ci, "keepalives", "1");
  appendKV(ci, "keepalives_idle", std::to_string(kKeepalivesIdle.count()));
  appendKV(ci, "keepalives_interval", std::to_string(kKeepalivesInterval.count()));
  appendKV(ci, "keepalives_count", std::to_string(kKeepalivesCount));
  appendKV(ci, "tcp_user_timeout", std::to_string(kTcpUserTimeout.count()));
}

// Only what was given, and the keepalives; libpq fills in the rest as it
// does for psql.
std::string libpqDefaultsConnInfo(const ConnectSettings& s) {
  std::string ci;
  if (!s.host.empty()) {
    appendKV(ci, "host", s.host);
    appendKV(ci, "hostaddr", "");
  }
  if (s.port != 0) appendKV(ci, "port", std::to_string(s.port));
  if (!s.user.empty()) appendKV(ci, "user", s.user);
  if (!s.password.empty()) appendKV(ci, "password", s.password);
  if (!s.dbname.empty()) appendKV(ci, "dbname", s.dbname);
  if (!s.libpqTls) {
    appendKV(ci, "sslmode", s.tls ? "require" : "disable");
    appendKV(ci, "gssencmode", "disable");
    appendKV(ci, "sslrootcert", kNoFile);
    appendKV(ci, "sslcert", kNoFile);
    appendKV(ci, "sslkey", kNoFile);
    appendKV(ci, "sslcrl", "");
  }
  appendKV(ci, "connect_timeout", std::to_string(s.connectTimeoutS));
  appendKV(ci, "application_name", s.applicationName);
  appendKeepalives(ci);
  ci.pop_back();
  return ci;
}

}  // namespace

std::string BuildConnInfo(const ConnectSettings& s) {
  if (s.libpqDefaults) return libpqDefaultsConnInfo(s);
  // Every keyword that the environment, a service file or the home folder
  // could otherwise fill in is given here. An explicit '' counts as given
  // in a connection string, so PGHOSTADDR, PGOPTIONS, PGPASSFILE … stay out.
  std::string ci;
  appendKV(ci, "host", s.host);
  appendKV(ci, "hostaddr", "");
  appendKV(ci, "port", std::to_string(s.port));
  appendKV(ci, "user", s.user);
  appendKV(ci, "password", s.password);
  appendKV(ci, "passfile", "");
  appendKV(ci, "dbname", s.dbname);
  appendKV(ci, "sslmode", s.tls ? "require" : "disable");
  appendKV(ci, "gssencmode", "disable");
  appendKV(ci, "sslrootcert", kNoFile);
  appendKV(ci, "sslcert", kNoFile);
  appendKV(ci, "sslkey", kNoFile);
  appendKV(ci, "sslcrl", "");
  appendKV(ci, "options", "");
  appendKV(ci, "target_session_attrs", "any");
  appendKV(ci, "connect_timeout", std::to_string(s.connectTimeoutS));
  appendKV(ci, "application_name", s.applicationName);
  appendKeepalives(ci);
  ci.pop_back();
  return ci;
}

std::expected<Conn, Error> Conn::Open(const ConnectSettings& settings) {
  if (auto why = giveUpReason(settings.watch)) return std::unexpected(Error{ErrorKind::Connection, *why, {}});
  auto impl = std::make_unique<Impl>();
  impl->watch = settings.watch;
  // Set up in turns rather than in PQconnectdb, so that a signal closed
  // meanwhile ends the wait; the time-out is kept here the same way.
  impl->conn = PQconnectStart(BuildConnInfo(settings).c_str());
  if (!impl->conn) return std::unexpected(Error{ErrorKind::Connection, "out of memory", {}});
  // Before the set-up's first message: libpq's own receiver would print
  // every notice on standard error.
  PQsetNoticeReceiver(impl->conn, receiveNotice, &impl->notices);
  const auto failed = [&impl](std::string message) {
    impl->finish();
    return std::unexpected(Error{ErrorKind::Connection, std::move(message), {}});
  };
  const auto deadline = Clock::now() + std::chrono::seconds(settings.connectTimeoutS);
  PostgresPollingStatusType step = PGRES_POLLING_WRITING;
  while (PQstatus(impl->conn) != CONNECTION_BAD && step != PGRES_POLLING_OK && step != PGRES_POLLING_FAILED) {
    if (auto why = giveUpReason(impl->watch)) return failed(std::move(*why));
    if (Clock::now() >= deadline) return failed("timeout expired");
    if (waitTurn(impl->conn, step == PGRES_POLLING_WRITING)) step = PQconnectPoll(impl->conn);
  }
  if (PQstatus(impl->conn) != CONNECTION_OK) return failed(trimmedMessage(PQerrorMessage(impl->conn)));
  // Statements are sent and awaited in turns too.
  if (PQsetnonblocking(impl->conn, 1) != 0) return failed(trimmedMessage(PQerrorMessage(impl->conn)));
  impl->cancel = std::shared_ptr<PGcancel>(PQgetCancel(impl->conn), [](PGcancel* c) {
    if (c) PQfreeCancel(c);
  });
  impl->pid = PQbackendPID(impl->conn);
  impl->serverVersion = PQserverVersion(impl->conn);
  return Conn(std::move(impl));
}

Conn::Endpoint Conn::Reached() const {
  Endpoint e;
  if (!IsOpen()) return e;
  auto text = [](const char* v) { return std::string(v ? v : ""); };
  e.host = text(PQhost(impl_->conn));
  const std::string port = text(PQport(impl_->conn));
  e.port = port.empty() ? 0 : std::atoi(port.c_str());
  e.user = text(PQuser(impl_->conn));
  e.dbname = text(PQdb(impl_->conn));
  return e;
}

bool Conn::IsOpen() const { return impl_ && impl_->conn && PQstatus(impl_->conn) == CONNECTION_OK; }

void Conn::Close() {
  if (impl_) impl_->finish();
}

namespace {
Error notOpen() { return Error{ErrorKind::Connection, "no connection to the server", {}}; }
Error busy() { return Error{ErrorKind::Busy, "connection is in use by another thread", {}}; }
}  // namespace

std::expected<Result, Error> Conn::Exec(std::string_view sql) {
  if (!impl_ || !impl_->conn) return std::unexpected(notOpen());
  UseGuard guard(impl_->inUse);
  if (!guard.owned()) return std::unexpected(busy());
  return impl_->execText(std::string(sql));
}

std::expected<Result, Error> Conn::Exec(std::string_view sql, const Params& params) {
  if (!impl_ || !impl_->conn) return std::unexpected(notOpen());
  if (params.Problem()) return std::unexpected(ClientError(*params.Problem()));
  UseGuard guard(impl_->inUse);
  if (!guard.owned()) return std::unexpected(busy());
  return impl_->execPlain(std::string(sql), params);
}

std::expected<Result, Error> Conn::ExecPrepared(std::string_view name, std::string_view sql, const Params& params) {
  if (!impl_ || !impl_->conn) return std::unexpected(notOpen());
  if (params.Problem()) return std::unexpected(ClientError(*params.Problem()));
  UseGuard guard(impl_->inUse);
  if (!guard.owned()) return std::unexpected(busy());
  Impl& im = *impl_;
  std::string text(sql);
  std::string key(name);
  // A second turn only when the server had forgotten the statement: it is
  // prepared again at once.
  for (int turn = 0; turn < 2; ++turn) {
    if (im.canPrepare(key)) {
      auto made = im.prepare(key, text, params);
      if (made) im.prepared.emplace(key, text);
      else if (made.error().IsConnectionFailure()) return made;
    }
    if (!im.isPrepared(key, text)) break;
    auto r = im.execNamed(key, params);
    if (!im.forgetIfUnknown(key, r)) return r;
  }
  return im.execPlain(text, params);
}

CancelOutcome Conn::CancelRequest(std::chrono::milliseconds deadline) {
  auto handle = impl_ ? impl_->cancelHandle() : nullptr;
  if (!handle) return {CancelDelivery::Failed, notOpen().message};
  return CancelAttempt::Start(std::move(handle))->Wait(deadline);
}

std::int32_t Conn::BackendPID() const { return impl_ ? impl_->pid.load() : 0; }

int Conn::ServerVersionNum() const { return impl_ ? impl_->serverVersion : 0; }

bool Conn::UsesTLS() const { return impl_ && impl_->conn && PQsslInUse(impl_->conn) == 1; }

std::vector<Notice> Conn::TakeNotices() { return impl_ ? impl_->notices.take() : std::vector<Notice>{}; }

void Conn::SetNoticeSubject(std::string subject) {
  if (impl_) impl_->notices.setSubject(std::move(subject));
}

}  // namespace limpera::db::pg
