// Opening connections: TLS first with one plain retry, the user's words for
// real libpq failures, the 10 s time-out, the environment kept out, and
// re-opening a lost connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "db_env.h"
#include "support/log_capture.h"

namespace limpera::dbtest {
namespace {

using testsupport::LogCapture;

// A loopback TCP listener of our own; with accept=false the kernel completes
// the handshake but nobody ever answers.
class LoopbackListener {
 public:
  // Port 0 lets the kernel pick a free one, so parallel runs do not collide. If a step fails,
  // port_ stays 0, which a test can check, and a descriptor already opened is closed by the
  // destructor.
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    // The chosen port is known only after bind, so it is read back from the socket and converted
    // from network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { Close(); }
  // May be called twice: setting fd_ to -1 keeps the destructor from closing a descriptor number
  // that something else has received since. The port number is kept, so a test can close the
  // listener and then connect to a port where nothing listens.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Changes environment variables for the length of a scope and puts them back at its end, even when
// a fatal assertion leaves the test early. The environment belongs to the whole process, so a
// leftover would reach the tests that follow.
class ScopedEnv {
 public:
  void Set(const std::string& k, const std::string& v) {
    // Only the first Set of a name saves the old value; a second one would otherwise save the
    // test's own value and restore that.
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      // An empty optional means that the variable did not exist, which differs from an empty one:
      // the destructor unsets the first and restores the second.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The tests open real connections and check two things together: the outcome, and the log lines,
// whose number shows how many attempts were made. A LogCapture is therefore created before the
// call it observes. A server with TLS, one without it and local listeners provide the different
// failures.
class Connect : public DbSuite {};

TEST_F(Connect, TLSServerIsReachedWithTLSInOneAttempt) {
  LogCapture log;
  auto m = Manager();
  auto c = m.Connect("");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->UsesTLS());
  const auto& p = m.Params();
  // The log names the default database although Connect was given an empty name, so the name is
  // resolved before the line is written. A vector with one element also proves that there was a
  // single attempt.
  EXPECT_EQ(log.Starting("Abrindo conexao"),
            std::vector<std::string>{fmt::format("Abrindo conexao: {}:{}/{} user={} (tls=true)", p.host, p.port, p.dbname, p.user)});
  EXPECT_TRUE(log.Starting("Tentativa TLS falhou").empty());
  EXPECT_EQ(log.Starting("Conexão aberta"), std::vector<std::string>{fmt::format("Conexão aberta com sucesso (sessão {})", c->BackendPID())});
  auto db = c->QueryValue<std::string>("SELECT current_database()");
  EXPECT_EQ(db.value_or(""), database()->name()) << "an empty name means the default database";

  auto version = m.GetServerVersion(*c);
  ASSERT_TRUE(version);
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(version->rfind("PostgreSQL 15", 0), 0u) << *version;
  auto id = m.GetServerIdentity(*c);
  EXPECT_EQ(id.addr, fmt::format("127.0.0.1:{}", p.port));
  EXPECT_EQ(id.database, database()->name());
  EXPECT_EQ(id.user, p.user);
  auto pid = c->QueryValue<std::int32_t>("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  // The number held by the client must be the server's own, because TerminateBackend is given it
  // to end a session.
  EXPECT_EQ(*pid, c->BackendPID());
}

// The first attempt demands TLS and fails because the server has none; the second goes without.
// The order of the two log lines matters, and so does their number: a third would mean a repeated
// retry.
TEST_F(Connect, PlainServerGetsExactlyOneRetryWithoutTLS) {
  auto plain = testsupport::PlainServer();
  ASSERT_TRUE(plain) << plain.error();
  LogCapture log;
  db::DatabaseManager m({plain->host, plain->port, plain->user, plain->password, "postgres"});
  auto c = m.Connect("postgres");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_FALSE(c->UsesTLS());
  auto opening = log.Starting("Abrindo conexao");
  ASSERT_EQ(opening.size(), 2u);
  EXPECT_EQ(opening[0], fmt::format("Abrindo conexao: {}:{}/postgres user={} (tls=true)", plain->host, plain->port, plain->user));
  EXPECT_EQ(opening[1], fmt::format("Abrindo conexao: {}:{}/postgres user={} (tls=false)", plain->host, plain->port, plain->user));
  auto failed = log.Starting("Tentativa TLS falhou");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], fmt::format("Tentativa TLS falhou para {}:{}/postgres: connection to server at \"{}\", port {} failed: "
                                   "server does not support SSL, but SSL was required",
                                   plain->host, plain->port, plain->host, plain->port));
  EXPECT_EQ(log.Starting("Servidor recusou TLS").size(), 1u);
}

// One way for a connection to fail, with the text the user should read and the number of attempts
// expected, counted by the opening lines in the log.
struct FailCase {
  std::string name;
  db::ConnectionParams params;
  std::string friendly;
  std::size_t attempts;
};

// Makes its own LogCapture and manager for each case, so the attempts of one case do not count
// towards the next. A fatal check leaves only this helper, and the remaining cases still run.
void expectFailure(const FailCase& fc) {
  LogCapture log;
  db::DatabaseManager m(fc.params);
  auto c = m.Connect("");
  ASSERT_FALSE(c) << fc.name;
  EXPECT_EQ(db::FriendlyConnError(c.error()), fc.friendly) << fc.name << ": " << c.error().message;
  EXPECT_EQ(log.Starting("Abrindo conexao").size(), fc.attempts) << fc.name;
  EXPECT_TRUE(c.error().IsConnectionFailure()) << fc.name;
}

TEST_F(Connect, RealFailuresReachTheUsersWords) {
  auto tls = database()->server();
  auto plain = testsupport::PlainServer();
  ASSERT_TRUE(plain) << plain.error();
  // Binding and then closing gives a port that was free a moment ago, so connecting to it is
  // refused at once and does not time out.
  LoopbackListener closed;
  int closedPort = closed.port();
  closed.Close();  // nothing listens there any more
  // A label longer than DNS allows (63 bytes) fails inside the resolver
  // library before any query is sent: no lookup leaves the machine.
  const std::string unknownHost = std::string(70, 'x') + ".invalid";
  // Attempts show when the retry applies. A wrong password at the TLS server ends after 1, so the
  // password is not sent again without TLS. At the plain server the first attempt ends with the
  // refusal of TLS, and only the second reaches the password or database check, hence 2. Host and
  // port failures would not change without TLS and are not retried.
  const FailCase cases[] = {
      {"wrong password", {tls.host, tls.port, tls.user, "wrong", "postgres"}, "Credenciais inválidas. Verifique usuário e senha.", 1},
      {"wrong password, plain server", {plain->host, plain->port, plain->user, "wrong", "postgres"},
       "Credenciais inválidas. Verifique usuário e senha.", 2},
      {"unknown host", {unknownHost, 5432, "u", "p", "postgres"}, "Servidor não encontrado. Verifique o endereço.", 1},
      {"refused port", {"127.0.0.1", closedPort, "u", "p", "postgres"}, "Servidor indisponível. Verifique se o PostgreSQL está ativo.", 1},
      {"missing database", {tls.host, tls.port, tls.user, tls.password, "limpera_no_such_db"}, "Banco de dados não encontrado.", 1},
      {"missing database, plain server", {plain->host, plain->port, plain->user, plain->password, "limpera_no_such_db"},
       "Banco de dados não encontrado.", 2},
  };
  for (const auto& fc : cases) expectFailure(fc);
}

TEST_F(Connect, SilentListenerTimesOutAfterTenSeconds) {
  LoopbackListener silent;
  ASSERT_GT(silent.port(), 0);
  auto start = std::chrono::steady_clock::now();
  // The kernel completes the TCP handshake, so the client sees neither a refusal nor an answer and
  // must give up by itself. A single attempt is expected, as a retry would double the wait.
  expectFailure({"silent listener", {"127.0.0.1", silent.port(), "u", "p", "postgres"},
                 "Conexão expirou. Verifique a rede e o endereço do servidor.", 1});
  auto took = std::chrono::steady_clock::now() - start;
  // The bounds are loose around 10 s: 9 allows for coarse timing and 25 for a slow machine.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(25));
}

// The socket options of this process's own socket whose local port is
// `port`, found among its open descriptors; nothing when there is none.
struct KeepaliveOptions {
  int keepalive = -1, idleS = -1, intervalS = -1, count = -1, userTimeoutMs = -1;
};
std::optional<KeepaliveOptions> socketWithLocalPort(int port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    int local = 0;
    if (a.ss_family == AF_INET) local = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    else if (a.ss_family == AF_INET6) local = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    if (local != port) continue;
    KeepaliveOptions o;
    socklen_t n = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &o.keepalive, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.idleS, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.intervalS, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &o.count, &n);
    unsigned int userTimeout = 0;
    socklen_t un = sizeof userTimeout;
    ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &un);
    o.userTimeoutMs = static_cast<int>(userTimeout);
    return o;
  }
  return std::nullopt;
}

// Every session, whatever its role and whether TLS was refused, probes an
// idle path and bounds unacknowledged data, so a path that died without a
// word is noticed within half a minute instead of the system's two hours.
TEST_F(Connect, EverySessionWatchesItsPathWithKeepalives) {
  auto plain = testsupport::PlainServer();
  ASSERT_TRUE(plain) << plain.error();
  struct Case {
    const char* what;
    db::ConnectionParams params;
    db::SessionRole role;
  };
  const Case cases[] = {
      {"work, TLS", database()->Params(), db::SessionRole::Work},
      {"monitor, TLS", database()->Params(), db::SessionRole::Monitor},
      {"work, plain retry", {plain->host, plain->port, plain->user, plain->password, "postgres"}, db::SessionRole::Work},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db::DatabaseManager m(c.params);
    auto conn = m.Connect("", c.role);
    ASSERT_TRUE(conn) << conn.error().message;
    auto port = conn->QueryValue<std::int32_t>("SELECT client_port FROM pg_stat_activity WHERE pid = pg_backend_pid()");
    ASSERT_TRUE(port) << port.error().message;
    const auto o = socketWithLocalPort(*port);
    ASSERT_TRUE(o) << "no socket of this process has local port " << *port;
    EXPECT_EQ(o->keepalive, 1);
    EXPECT_EQ(o->idleS, db::pg::kKeepalivesIdle.count());
    EXPECT_EQ(o->intervalS, db::pg::kKeepalivesInterval.count());
    EXPECT_EQ(o->count, db::pg::kKeepalivesCount);
    EXPECT_EQ(o->userTimeoutMs, db::pg::kTcpUserTimeout.count());
  }
}

TEST_F(Connect, EnvironmentCannotRedirectTheConnection) {
  auto plain = testsupport::PlainServer();
  ASSERT_TRUE(plain) << plain.error();
  const auto tls = database()->server();
  const std::string dir = ::testing::TempDir();
  const std::string passfile = dir + "/limpera_pgpass";
  // The wildcards match any server, so a client that consulted this file would send the wrong
  // password. Its mode is set to 0600 because libpq ignores a password file that others can read,
  // and the test would then prove nothing.
  std::ofstream(passfile) << "*:*:*:*:wrong\n";
  ::chmod(passfile.c_str(), 0600);
  const std::string servicefile = dir + "/limpera_pg_service.conf";
  // The service points to another address and port and switches TLS off, so following it would
  // lead away from the intended server.
  std::ofstream(servicefile) << fmt::format("[hostile]\nhostaddr=127.0.0.2\nport={}\nsslmode=disable\ndbname=postgres\n", plain->port);
  // Each variable set below would change where or how libpq connects if it were honoured; taken
  // together they contradict the manager's parameters on host, port, user, TLS and time-out.
  ScopedEnv env;
  env.Set("PGHOST", plain->host);
  env.Set("PGPORT", std::to_string(plain->port));
  env.Set("PGHOSTADDR", "127.0.0.2");
  env.Set("PGSSLMODE", "disable");
  env.Set("PGREQUIRESSL", "0");
  env.Set("PGGSSENCMODE", "require");
  env.Set("PGOPTIONS", "-c search_path=hostile");
  env.Set("PGPASSFILE", passfile);
  env.Set("PGSERVICEFILE", servicefile);
  env.Set("PGSERVICE", "hostile");
  env.Set("PGDATABASE", "postgres");
  env.Set("PGUSER", "hostile");
  env.Set("PGTARGETSESSIONATTRS", "read-only");
  env.Set("PGSSLROOTCERT", "/etc/ssl/certs/ca-certificates.crt");  // would demand a verifiable certificate
  env.Set("PGCONNECT_TIMEOUT", "1");

  auto m = Manager();
  auto c = m.Connect("");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->UsesTLS());
  // Asks the server itself where the session ended up, since the client's parameters would look
  // right even if the connection had been redirected. The search path must be the server's default
  // and not the one from PGOPTIONS.
  auto r = c->Exec("SELECT inet_server_port(), current_database(), current_user, current_setting('search_path')");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Value<std::int32_t>(0, 0).value_or(0), tls.port);
  EXPECT_EQ(r->Value<std::string>(0, 1).value_or(""), database()->name());
  EXPECT_EQ(r->Value<std::string>(0, 2).value_or(""), tls.user);
  EXPECT_EQ(r->Value<std::string>(0, 3).value_or(""), "\"$user\", public");

  // An empty password stays empty: neither PGPASSWORD nor a password file fills it in.
  env.Set("PGPASSWORD", tls.password);
  // PGPASSWORD holds the correct password, so honouring it would let this connection succeed.
  db::DatabaseManager noPassword({tls.host, tls.port, tls.user, "", database()->name()});
  auto refused = noPassword.Connect("");
  ASSERT_FALSE(refused);
  // The text tells the sources apart: had the password file been used, the server would have
  // rejected a wrong password, whereas this message means that none was available.
  EXPECT_NE(refused.error().message.find("no password supplied"), std::string::npos) << refused.error().message;
}

// Every session limpera opens says whose it is in pg_stat_activity; the
// environment's PGAPPNAME does not rename it, and neither does the plain retry.
TEST_F(Connect, SessionsCarryTheirApplicationName) {
  auto plain = testsupport::PlainServer();
  ASSERT_TRUE(plain) << plain.error();
  ScopedEnv env;
  env.Set("PGAPPNAME", "hostile");
  struct Case {
    const char* what;
    db::ConnectionParams params;
    db::SessionRole role;
    const char* name;
  };
  const Case cases[] = {
      {"work, TLS", database()->Params(), db::SessionRole::Work, "limpera"},
      {"monitor, TLS", database()->Params(), db::SessionRole::Monitor, "limpera monitor"},
      {"monitor, plain retry", {plain->host, plain->port, plain->user, plain->password, "postgres"}, db::SessionRole::Monitor,
       "limpera monitor"},
  };
  // A separate session, opened first, that later looks at the others from outside.
  auto observer = Manager().Connect("");
  ASSERT_TRUE(observer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db::DatabaseManager m(c.params);
    auto conn = m.Connect("", c.role);
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(conn->QueryValue<std::string>("SELECT current_setting('application_name')").value_or("?"), c.name);
    // Re-opened after a loss, it keeps its name.
    db::pg::Conn lost;
    // An empty handle counts as lost, so this opens a new session. The role has to be passed
    // again, because the handle carries no memory of it.
    ASSERT_TRUE(m.EnsureConnection(lost, "", c.role));
    EXPECT_EQ(lost.QueryValue<std::string>("SELECT current_setting('application_name')").value_or("?"), c.name);
  }
  // What a DBA sees from another session.
  auto work = Manager().Connect("");
  ASSERT_TRUE(work);
  db::pg::Params p;
  p.Add(work->BackendPID());
  auto seen = observer->Exec("SELECT application_name FROM pg_stat_activity WHERE pid = $1", p);
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(seen->Value<std::string>(0, 0).value_or("?"), "limpera");
}

// A server that stays down while the page polls every 2 s: the first
// failure is logged, its repeats are not, and the same failure after the
// target was reached again is news once more.
TEST_F(Connect, RepeatedFailureIsLoggedOnceUntilSomethingChanges) {
  const auto tls = database()->server();
  // The suite's own database: no other case of this file fails on that target.
  db::DatabaseManager wrong({tls.host, tls.port, tls.user, "wrong", database()->name()});
  // Same host, port and database as the manager with the wrong password, but a separate object. A
  // success here makes the other one's next failure worth logging, so the memory of failures
  // belongs to the target and not to a manager.
  db::DatabaseManager right({tls.host, tls.port, tls.user, tls.password, database()->name()});
  LoopbackListener closed;
  const int closedPort = closed.port();
  closed.Close();
  db::DatabaseManager down({"127.0.0.1", closedPort, "u", "p", "postgres"});
  LogCapture log;
  // Three polls of two targets make six failures, yet one opening line and one failure line for
  // each target.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(wrong.Connect(""));
    EXPECT_FALSE(down.Connect(""));
  }
  EXPECT_EQ(log.Starting("Abrindo conexao").size(), 2u) << "one line per target, not per poll";
  EXPECT_EQ(log.Starting("Tentativa TLS falhou").size(), 2u);

  ASSERT_TRUE(right.Connect(""));
  EXPECT_EQ(log.Starting("Abrindo conexao").size(), 3u) << "a success is always logged";
  EXPECT_EQ(log.Starting("Conexão aberta com sucesso").size(), 1u);
  EXPECT_FALSE(wrong.Connect(""));
  EXPECT_EQ(log.Starting("Tentativa TLS falhou").size(), 3u) << "failing again after a success is news";
  // The success above was at another target, so this one is still repeating its known failure and
  // adds no line; the count stays at the three from before.
  EXPECT_FALSE(down.Connect(""));
  EXPECT_EQ(log.Starting("Tentativa TLS falhou").size(), 3u) << "the other target still fails the same way";
}

TEST_F(Connect, EnsureConnectionKeepsALiveOneAndReplacesALostOne) {
  auto m = Manager();
  db::pg::Conn none;
  EXPECT_FALSE(m.IsAlive(none));
  {
    LogCapture log;
    ASSERT_TRUE(m.EnsureConnection(none, ""));
    EXPECT_TRUE(m.IsAlive(none));
    // The given name was empty, so the message ends after the blank; the default database is not
    // filled in here.
    EXPECT_EQ(log.Starting("Conexão perdida"), std::vector<std::string>{"Conexão perdida — reconectando a "});
  }
  auto c = m.Connect(database()->name());
  ASSERT_TRUE(c);
  const auto pid = c->BackendPID();
  {
    LogCapture log;
    ASSERT_TRUE(m.EnsureConnection(*c, database()->name()));
    // Comparing process numbers proves that the session is the same one, which a mere check for
    // being alive would not show after a silent reconnect.
    EXPECT_EQ(c->BackendPID(), pid) << "a live connection is kept";
    EXPECT_TRUE(log.Starting("Conexão perdida").empty());
  }
  auto admin = Open();
  ASSERT_TRUE(m.TerminateBackend(admin, pid));
  // Ending a backend is only a request, and the session goes a little later. The loop waits up to
  // 100 times 20 ms, or 2 s, until the loss is visible; without it EnsureConnection might still
  // find the old session alive.
  for (int i = 0; i < 100 && m.IsAlive(*c); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    LogCapture log;
    ASSERT_TRUE(m.EnsureConnection(*c, database()->name()));
    EXPECT_NE(c->BackendPID(), pid);
    EXPECT_TRUE(m.IsAlive(*c));
    EXPECT_EQ(log.Starting("Conexão perdida"), std::vector<std::string>{"Conexão perdida — reconectando a " + database()->name()});
  }
  // Reconnecting to a database that is gone leaves the handle empty and says why.
  db::pg::Conn lost;
  auto failed = m.EnsureConnection(lost, "limpera_no_such_db");
  ASSERT_FALSE(failed);
  EXPECT_EQ(db::FriendlyConnError(failed.error()), "Banco de dados não encontrado.");
  // The caller's handle must not be left looking usable after a failed reconnect.
  EXPECT_FALSE(lost.IsOpen());
}

TEST_F(Connect, ListDatabasesSkipsTemplatesAndClosedDatabases) {
  auto admin = testsupport::OpenSession(database()->server(), "postgres");
  ASSERT_TRUE(admin) << admin.error();
  // A unique name keeps runs against the same server from colliding.
  const std::string closed = testsupport::UniqueName("limpera_closed");
  ASSERT_TRUE(admin->Exec(fmt::format("CREATE DATABASE {} ALLOW_CONNECTIONS false", closed)));
  LogCapture log;
  // The result is stored and the extra database dropped before anything is asserted, so a failing
  // check does not leave the database on the server.
  auto names = Manager().ListDatabases();
  (void)admin->Exec(fmt::format("DROP DATABASE {}", closed));
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_NE(std::find(names->begin(), names->end(), database()->name()), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), "postgres"), names->end());
  // template1 normally accepts connections, so it must be skipped for being a template; the
  // database created above is no template and must be skipped for being closed. The two rules are
  // thus checked apart.
  for (const char* hidden : {"template0", "template1"}) EXPECT_EQ(std::find(names->begin(), names->end(), hidden), names->end());
  EXPECT_EQ(std::find(names->begin(), names->end(), closed), names->end());
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
  std::string joined;
  // The separator goes before each name but the first, which gives the log's format; the order has
  // to match the returned list as well.
  for (std::size_t i = 0; i < names->size(); ++i) joined += (i ? ", " : "") + (*names)[i];
  EXPECT_EQ(log.Starting("Bancos encontrados"), std::vector<std::string>{"Bancos encontrados: " + joined});
}

}  // namespace
}  // namespace limpera::dbtest
