#include "db/pg_conn.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fmtutil/log_text.h"

namespace limpera::db::pg {
namespace {

// A path that cannot exist (/dev/null is no folder): libpq then neither
// loads a root certificate to verify against nor a client certificate.
constexpr const char* kNoFile = "/dev/null/limpera-none";

void appendKV(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += "='";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "' ";
}

std::string trimmedMessage(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class UseGuard {
 public:
  explicit UseGuard(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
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

}  // namespace

struct Conn::Impl {
  PGconn* conn = nullptr;
  std::mutex cancelMu;  // guards cancel against Close
  PGcancel* cancel = nullptr;
  std::atomic<bool> inUse{false};
  std::int32_t pid = 0;
  int serverVersion = 0;
  NoticeBox notices;  // libpq holds its address: an Impl never moves
  // The statements prepared on this session: name → text. A new session
  // (Open makes a new Impl) starts with none.
  std::map<std::string, std::string, std::less<>> prepared;

  ~Impl() { finish(); }
  void finish() {
    {
      std::lock_guard lock(cancelMu);
      if (cancel) PQfreeCancel(cancel);
      cancel = nullptr;
    }
    if (conn) PQfinish(conn);
    conn = nullptr;
    pid = 0;
    serverVersion = 0;
    prepared.clear();
  }

  // Whether `name` is prepared here with exactly `sql`, and whether the name
  // is free to be prepared with it.
  bool isPrepared(std::string_view name, std::string_view sql) const {
    auto it = prepared.find(name);
    return it != prepared.end() && it->second == sql;
  }
  bool canPrepare(std::string_view name) const { return !name.empty() && prepared.find(name) == prepared.end(); }

  std::expected<Result, Error> execPlain(const std::string& sql, const Params& params) {
    auto values = params.ValuePointers();
    return finishResult(PQexecParams(conn, sql.c_str(), params.Count(), params.Types().data(), values.data(),
                                     nullptr, nullptr, 0));
  }

  std::expected<Result, Error> execNamed(const std::string& name, const Params& params) {
    auto values = params.ValuePointers();
    return finishResult(PQexecPrepared(conn, name.c_str(), params.Count(), values.data(), nullptr, nullptr, 0));
  }

  // A prepared statement the server no longer has: forget it, so the next
  // use prepares it again.
  bool forgetIfUnknown(const std::string& name, const std::expected<Result, Error>& r) {
    if (r || r.error().sqlstate != "26000") return false;
    prepared.erase(name);
    return true;
  }

  Error errorFrom(PGresult* r) const {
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

  std::expected<Result, Error> finishResult(PGresult* raw) const {
    Result r(raw);
    if (!raw) return std::unexpected(errorFrom(nullptr));
    switch (PQresultStatus(raw)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        return r;
      default:
        return std::unexpected(errorFrom(raw));
    }
  }
};

Conn::Conn() = default;
Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

namespace {

// Only what was given; libpq fills in the rest as it does for psql.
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
  ci.pop_back();
  return ci;
}

std::expected<Conn, Error> Conn::Open(const ConnectSettings& settings) {
  auto impl = std::make_unique<Impl>();
  impl->conn = PQconnectdb(BuildConnInfo(settings).c_str());
  if (!impl->conn) return std::unexpected(Error{ErrorKind::Connection, "out of memory", {}});
  if (PQstatus(impl->conn) != CONNECTION_OK) {
    return std::unexpected(Error{ErrorKind::Connection, trimmedMessage(PQerrorMessage(impl->conn)), {}});
  }
  // Before the first statement: libpq's own receiver would print every
  // notice on standard error.
  PQsetNoticeReceiver(impl->conn, receiveNotice, &impl->notices);
  impl->cancel = PQgetCancel(impl->conn);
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
  std::string text(sql);
  return impl_->finishResult(PQexec(impl_->conn, text.c_str()));
}

std::expected<Result, Error> Conn::Exec(std::string_view sql, const Params& params) {
  if (!impl_ || !impl_->conn) return std::unexpected(notOpen());
  if (params.Problem()) return std::unexpected(ClientError(*params.Problem()));
  UseGuard guard(impl_->inUse);
  if (!guard.owned()) return std::unexpected(busy());
  std::string text(sql);
  auto values = params.ValuePointers();
  return impl_->finishResult(PQexecParams(impl_->conn, text.c_str(), params.Count(), params.Types().data(),
                                          values.data(), nullptr, nullptr, 0));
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
      Result made(PQprepare(im.conn, key.c_str(), text.c_str(), params.Count(), params.Types().data()));
      if (made.get() && PQresultStatus(made.get()) == PGRES_COMMAND_OK) im.prepared.emplace(key, text);
    }
    if (!im.isPrepared(key, text)) break;
    auto r = im.execNamed(key, params);
    if (!im.forgetIfUnknown(key, r)) return r;
  }
  return im.execPlain(text, params);
}

std::expected<void, Error> Conn::CancelRequest() {
  if (!impl_) return std::unexpected(notOpen());
  std::lock_guard lock(impl_->cancelMu);
  if (!impl_->cancel) return std::unexpected(notOpen());
  char errbuf[256] = {0};
  if (!PQcancel(impl_->cancel, errbuf, sizeof errbuf)) {
    return std::unexpected(Error{ErrorKind::Connection, trimmedMessage(errbuf), {}});
  }
  return {};
}

std::int32_t Conn::BackendPID() const { return impl_ ? impl_->pid : 0; }

bool Conn::UsesTLS() const { return impl_ && impl_->conn && PQsslInUse(impl_->conn) == 1; }

int Conn::ServerVersion() const { return impl_ ? impl_->serverVersion : 0; }

std::vector<Notice> Conn::TakeNotices() { return impl_ ? impl_->notices.take() : std::vector<Notice>{}; }

void Conn::SetNoticeSubject(std::string subject) {
  if (impl_) impl_->notices.setSubject(std::move(subject));
}

}  // namespace limpera::db::pg
