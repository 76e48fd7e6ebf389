// `limpera diagnose` and `limpera run` as a DBA runs them: the executable,
// libpq's environment and files, a real cluster.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/protect.h"
#include "session/session_env.h"
#include "settings/settings_store.h"
#include "support/database_suite.h"
#include "support/limpera_process.h"

extern char** environ;

namespace limpera::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& p, const std::string& text, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

class Command : public testsupport::DatabaseSuite<"limpera_cmd"> {
 protected:
  static void SetUpTestSuite() {
    DatabaseSuite::SetUpTestSuite();
    if (!database()) return;
    // Autovacuum off: the figures the two diagnoses compare stay put.
    auto r = database()->Run(
        "CREATE TABLE bloated (id int PRIMARY KEY, pad text) WITH (autovacuum_enabled = false);"
        "INSERT INTO bloated SELECT g, repeat('x', 200) FROM generate_series(1, 20000) g;"
        "DELETE FROM bloated WHERE id % 2 = 0; ANALYZE bloated;"
        "CREATE TABLE held (id int PRIMARY KEY, pad text) WITH (autovacuum_enabled = false);"
        "INSERT INTO held SELECT g, repeat('y', 100) FROM generate_series(1, 2000) g;"
        "DELETE FROM held WHERE id % 2 = 0; ANALYZE held;");
    if (!r) SetupError() = r.error();
  }

  void SetUp() override {
    DatabaseSuite::SetUp();
    home = testsupport::MakeTempDir("limpera-cmd");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  const testsupport::PgServer& server() const { return database()->server(); }

  // libpq's variables for the suite's server, in a home of the test's own
  // (no ~/.pgpass of the machine's user), nothing else set.
  std::map<std::string, std::string> pgEnv() const {
    return {{"HOME", home.string()},
            {"LOCALAPPDATA", home.string()},
            {"PGHOST", server().host},
            {"PGPORT", std::to_string(server().port)},
            {"PGUSER", server().user},
            {"PGPASSWORD", server().password},
            {"PGDATABASE", database()->name()},
            {"!PGSERVICE", ""},
            {"!PGSERVICEFILE", ""},
            {"!PGPASSFILE", ""},
            {"!PGSSLMODE", ""},
            {"!DBUS_SESSION_BUS_ADDRESS", ""},
            {"XDG_RUNTIME_DIR", home.string()}};
  }

  testsupport::RunResult limpera(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                                 std::chrono::milliseconds timeout = 120s) const {
    return testsupport::RunLimpera(args, std::move(env), timeout);
  }

  std::filesystem::path reportFile(const std::string& id) const { return home / "limpera" / "reports" / (id + ".json"); }

  std::filesystem::path home;
};

json parsed(const std::string& text) {
  auto j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

TEST_F(Command, DiagnoseAsJsonIsWhatTheSelectReplyGives) {
  auto r = limpera({"diagnose", "--json", "--threshold", "5", "--min-dead", "50"}, pgEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  json cli = parsed(r.out);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line of JSON, nothing else";

  sessiontest::Api api;
  ASSERT_EQ(api.Post("/api/connect", sessiontest::LoginBody(server()))["ok"], true);
  json page = api.Post("/api/select", {{"dbname", database()->name()}, {"threshold", 5}, {"min_dead", 50}});
  ASSERT_EQ(page["ok"], true) << page.dump();
  // Taken at another moment; everything else is the same reply. The
  // transaction-ID ages move with every transaction of the whole cluster
  // (other tests run beside this one), so only their presence is compared.
  for (json* reply : {&cli, &page}) {
    reply->erase("analyzed_at");
    auto unage = [](json& record) {
      for (const char* key : {"xid_age", "mxid_age", "datfrozenxid_age", "datminmxid_age"})
        if (record.is_object() && record.contains(key)) record[key] = record[key].is_number();
    };
    for (auto& t : (*reply)["tables"]) unage(t);
    unage((*reply)["wraparound"]);
    if ((*reply)["wraparound"].is_object()) (*reply)["wraparound"]["verdict_reason"] = "the age in words";
    if ((*reply)["wraparound"].is_object())
      for (auto& t : (*reply)["wraparound"]["tables"]) unage(t);
  }
  EXPECT_EQ(cli, page) << json::diff(cli, page).dump();
  EXPECT_EQ(cli["dbname"], database()->name());
  bool found = false;
  for (const auto& t : cli["tables"]) found = found || t["name"] == "bloated";
  EXPECT_TRUE(found) << cli.dump();

  // Without --json: a summary for people, naming the table.
  auto human = limpera({"diagnose", "--threshold", "5", "--min-dead", "50"}, pgEnv());
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_NE(human.out.find("\"public\".\"bloated\""), std::string::npos) << human.out;
  EXPECT_NE(human.out.find(database()->name()), std::string::npos) << human.out;
}

// psql's options, libpq's variables, its password file and service file:
// each way of naming the server and the password reaches the database.
TEST_F(Command, LibpqEnvironmentAndFilesAreHonoured) {
  const auto& s = server();
  const std::string db = database()->name();
  const auto passfile = home / "pgpass";
  writeFile(passfile, fmt::format("{}:{}:*:{}:{}\n", s.host, s.port, s.user, s.password));
  writeFile(home / ".pgpass", fmt::format("*:{}:*:{}:{}\n", s.port, s.user, s.password));
  const auto servicefile = home / "pg_service.conf";
  writeFile(servicefile, fmt::format("[limpera_test]\nhost={}\nport={}\nuser={}\ndbname={}\n", s.host, s.port, s.user, db));

  auto bare = pgEnv();
  for (const char* k : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"}) {
    bare.erase(k);
    bare[std::string("!") + k] = "";
  }
  auto with = [&](std::map<std::string, std::string> extra) {
    auto e = bare;
    for (auto& [k, v] : extra) {
      e.erase("!" + k);
      e[k] = v;
    }
    return e;
  };
  const std::vector<std::string> psqlArgs = {"-h", s.host, "-p", std::to_string(s.port), "-U", s.user, "-d", db};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"PG* variables with PGPASSWORD", {}, pgEnv()},
      {"psql's options, password from ~/.pgpass", psqlArgs, bare},
      {"long options, password from PGPASSFILE",
       {"--host=" + s.host, "--port=" + std::to_string(s.port), "--username=" + s.user, "--dbname=" + db},
       with({{"PGPASSFILE", passfile.string()}, {"HOME", "/nonexistent"}})},
      {"PGSERVICE from a service file of our own, password from PGPASSFILE", {},
       with({{"PGSERVICEFILE", servicefile.string()}, {"PGSERVICE", "limpera_test"}, {"PGPASSFILE", passfile.string()}})},
      {"options win over the variables",
       psqlArgs, with({{"PGHOST", "127.0.0.2"}, {"PGPORT", "1"}, {"PGDATABASE", "limpera_no_such_db"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"diagnose", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = limpera(args, c.env);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto j = parsed(r.out);
    EXPECT_EQ(j["ok"], true) << r.out;
    EXPECT_EQ(j["dbname"], db);
  }
}

TEST_F(Command, NoPasswordOrAWrongOneFailsWithTheReason) {
  auto wrong = pgEnv();
  wrong["PGPASSWORD"] = "limpera-not-the-password";
  auto none = pgEnv();
  none.erase("PGPASSWORD");
  none["!PGPASSWORD"] = "";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"wrong password, diagnose", wrong, {"diagnose"}, "Credenciais inválidas. Verifique usuário e senha."},
      {"wrong password, run", wrong, {"run", "--quick"}, "Credenciais inválidas. Verifique usuário e senha."},
      {"no password and no terminal to ask on", none, {"run"}, "no password supplied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = limpera(c.args, c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("limpera: ")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("limpera-not-the-password"), std::string::npos);
  }
  // With --json the failure is JSON on standard output too.
  auto r = limpera({"run", "--json"}, wrong);
  EXPECT_EQ(r.status, 1);
  auto j = parsed(r.out);
  EXPECT_EQ(j["outcome"], "failed");
  EXPECT_EQ(j["error"], "Credenciais inválidas. Verifique usuário e senha.");
}

// A quick run and a full one, each with its report stored where the page
// lists reports, and the same report on standard output.
TEST_F(Command, QuickAndFullRunsStoreTheirReports) {
  struct Case {
    std::vector<std::string> args;
    const char* mode;
    bool reindex;
    const char* reindexScope;
  } cases[] = {
      {{"run", "--json", "--quick", "--no-reindex", "--max-cycles", "1", "--table", "public.bloated"}, "rápido", false,
       "bloated"},
      // Its VACUUM FULL leaves no bloated index: only every index brings the
      // table to the index phase (which says it was rewritten).
      {{"run", "--json", "--max-cycles", "2", "--table", "bloated", "--threshold", "0", "--min-dead", "0",
        "--all-indexes"},
       "completo", true, "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Run("DELETE FROM bloated WHERE id % 4 = 1; ANALYZE bloated;");
    auto r = limpera(c.args, pgEnv());
    ASSERT_EQ(r.status, 0) << r.err;
    json report = parsed(r.out);
    EXPECT_EQ(report["type"], "maintenance");
    EXPECT_EQ(report["outcome"], "completed");
    EXPECT_EQ(report["mode"], c.mode);
    EXPECT_EQ(report["reindex"], c.reindex);
    EXPECT_EQ(report["reindex_scope"], c.reindexScope);
    EXPECT_EQ(report["dbname"], database()->name());
    ASSERT_FALSE(report["results"].empty()) << r.out;
    EXPECT_EQ(report["results"][0]["table"], "\"public\".\"bloated\"");
    EXPECT_EQ(report["results"][0]["outcome"], "SUCCESS");
    EXPECT_EQ(report["index_optimizations"].empty(), !c.reindex);
    // Stored, as the page would have stored it.
    const auto file = reportFile(report["id"].get<std::string>());
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(parsed(readFile(file)), report);
    // Standard error, not a terminal here: plain lines of the events.
    EXPECT_NE(r.err.find(" Tabela 1/1: \"public\".\"bloated\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"public\".\"bloated\": SUCCESS"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\x1b["), std::string::npos) << "no terminal codes in a log";
  }
  // Without --json: one summary line naming the report.
  auto human = limpera({"run", "--quick", "--no-reindex", "--max-cycles", "1"}, pgEnv());
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_TRUE(human.out.starts_with("Manutenção de " + database()->name() + " concluída")) << human.out;
  EXPECT_NE(human.out.find("relatório rep_"), std::string::npos) << human.out;
}

TEST_F(Command, ATableThatIsNotThereIsAFailureNotACleanRun) {
  auto r = limpera({"run", "--table", "public.limpera_no_such_table"}, pgEnv());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("tabela não encontrada"), std::string::npos) << r.err;
}

// A session in the middle of writing to the table: spared by the monitor,
// so the rewrite cannot have its lock; after the monitor's limit the table
// is given up and the status says so (3), whether the engine ends the run
// or defers the table.
class HeldTable {
 public:
  explicit HeldTable(const testsupport::TestDatabase& db) {
    auto c = db.Open();
    if (!c) return;
    conn_ = std::make_shared<db::pg::Conn>(std::move(*c));
    ok_ = conn_->Exec("BEGIN; UPDATE held SET pad = pad WHERE id = 1;").has_value();
    pid_ = conn_->BackendPID();
    writer_ = std::thread([conn = conn_] { (void)conn->Exec("SELECT pg_sleep(90)"); });
  }
  ~HeldTable() {
    if (conn_) (void)conn_->CancelRequest();
    if (writer_.joinable()) writer_.join();
  }
  bool ok() const { return ok_; }
  int pid() const { return pid_; }

 private:
  std::shared_ptr<db::pg::Conn> conn_;
  std::thread writer_;
  bool ok_ = false;
  int pid_ = 0;
};

TEST_F(Command, ABlockedTableEndsWithStatusThree) {
  HeldTable held(*database());
  ASSERT_TRUE(held.ok());
  const auto started = std::chrono::steady_clock::now();
  auto r = limpera({"run", "--json", "--table", "public.held", "--threshold", "0", "--min-dead", "0",
                    "--no-reindex", "--max-cycles", "1"},
                   pgEnv(), 180s);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
  json report = parsed(r.out);
  EXPECT_TRUE(report["cancel_reason"] == "blocked" || !report.value("blocked_tables", json::array()).empty() ||
              (!report["results"].empty() && report["results"][0]["outcome"] == "BLOCKED"))
      << r.out;
  // The writer was spared, and the log on standard error says so.
  EXPECT_NE(r.err.find(fmt::format("sessão {} ", held.pid())), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("poupada"), std::string::npos) << r.err;
}

// Ctrl+C while the rewrite waits for its lock: the statement is stopped on
// the server, the report is stored, the status is 1.
TEST_F(Command, SigintStopsTheStatementAndStoresTheReport) {
  HeldTable held(*database());
  ASSERT_TRUE(held.ok());
  testsupport::ProcessOptions o;
  o.args = {"run", "--json", "--table", "public.held", "--threshold", "0", "--min-dead", "0", "--no-reindex"};
  o.env = pgEnv();
  o.waitForBanner = false;
  auto p = testsupport::LimperaProcess::Start(o);
  ASSERT_TRUE(p) << p.error();
  auto observer = database()->Open();
  ASSERT_TRUE(observer);
  auto waitingVacuums = [&] {
    auto n = observer->QueryValue<std::int64_t>(
        "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'VACUUM%held%' AND wait_event_type = 'Lock'");
    return n.value_or(-1);
  };
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (waitingVacuums() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(waitingVacuums(), 1) << (*p)->Stderr();
  // Nothing secret on the command line anyone can read (ps).
  const std::string cmdline = readFile(fmt::format("/proc/{}/cmdline", (*p)->Pid()));
  EXPECT_EQ(cmdline.find(server().password), std::string::npos);

  (*p)->Signal(SIGINT);
  auto status = (*p)->WaitExit(30s);
  ASSERT_TRUE(status) << (*p)->Stderr();
  EXPECT_EQ(*status, 1) << (*p)->Stderr();
  EXPECT_EQ(waitingVacuums(), 0) << "the statement stopped on the server";
  (*p)->WaitOutputClosed(10s);
  json report = parsed((*p)->Stdout());
  EXPECT_EQ(report["outcome"], "cancelled");
  EXPECT_EQ(report["cancel_reason"], "user");
  EXPECT_TRUE(std::filesystem::exists(home / "limpera" / "reports" / (report["id"].get<std::string>() + ".json")));
  EXPECT_NE((*p)->Stderr().find("Operação cancelada pelo usuário."), std::string::npos) << (*p)->Stderr();
  // The log names what happened and never the password.
  const std::string log = readFile(home / "limpera" / "logs" / "limpera.log");
  EXPECT_NE(log.find("Sinal 2 recebido"), std::string::npos) << log;
  EXPECT_EQ(log.find(server().password), std::string::npos);
}

// The password the page saved serves the command for the same server, port
// and user; it never shows on the command line or in the log.
TEST_F(Command, TheSavedConnectionsPasswordServesTheSameServer) {
  const auto folder = home / "limpera";
  std::filesystem::create_directories(folder);
  settings::SettingsStore store(folder, platform::Protector(platform::ProtectKeySourceIn(folder)));
  settings::SavedSettings saved;
  saved.host = server().host;
  saved.port = server().port;
  saved.user = server().user;
  saved.password = server().password;
  saved.dbname = "postgres";
  ASSERT_TRUE(store.Save(saved));

  auto env = pgEnv();
  env.erase("PGPASSWORD");
  env["!PGPASSWORD"] = "";
  auto r = limpera({"diagnose", "--json"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsed(r.out)["ok"], true);
  const std::string log = readFile(folder / "logs" / "limpera.log");
  EXPECT_NE(log.find("Usando a senha da conexão salva"), std::string::npos) << log;
  EXPECT_EQ(log.find(server().password), std::string::npos);

  // Another user: the saved password is not offered to it.
  env["PGUSER"] = "limpera_someone_else";
  auto other = limpera({"diagnose"}, env);
  EXPECT_EQ(other.status, 1) << other.err;
}

// On a terminal, with no password anywhere: asked for, without echo.
TEST_F(Command, OnATerminalThePasswordIsAskedWithoutEcho) {
  auto env = pgEnv();
  env.erase("PGPASSWORD");
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    if (!env.contains(name) && !env.contains("!" + name) && name != "PGPASSWORD") envStore.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (!k.starts_with('!')) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& kv : envStore) envp.push_back(kv.data());
  envp.push_back(nullptr);
  const std::string bin = testsupport::LimperaBinary();
  std::vector<std::string> argStore = {bin, "diagnose", "--json"};
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  std::string seen;
  auto readFor = [&](std::chrono::milliseconds limit, const std::string& until) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && (until.empty() || seen.find(until) == std::string::npos)) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
  };
  readFor(20s, "Senha de ");
  ASSERT_NE(seen.find(fmt::format("Senha de {}@{}:{}: ", server().user, server().host, server().port)),
            std::string::npos)
      << seen;
  const std::string typed = server().password + "\r";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  readFor(30s, "");
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_EQ(seen.find(server().password), std::string::npos) << "echoed: " << seen;
  EXPECT_NE(seen.find("\"ok\":true"), std::string::npos) << seen;
}

}  // namespace
}  // namespace limpera::app
