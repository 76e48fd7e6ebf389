#include "db/pg_conn.h"

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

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

}  // namespace

struct Conn::Impl {
  PGconn* conn = nullptr;
  std::mutex cancelMu;  // guards cancel against Close
  PGcancel* cancel = nullptr;
  std::atomic<bool> inUse{false};
  std::int32_t pid = 0;
  int serverVersion = 0;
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

std::string BuildConnInfo(const ConnectSettings& s) {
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
  impl->cancel = PQgetCancel(impl->conn);
  impl->pid = PQbackendPID(impl->conn);
  impl->serverVersion = PQserverVersion(impl->conn);
  return Conn(std::move(impl));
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

int Conn::ServerVersionNum() const { return impl_ ? impl_->serverVersion : 0; }

bool Conn::UsesTLS() const { return impl_ && impl_->conn && PQsslInUse(impl_->conn) == 1; }

}  // namespace limpera::db::pg
