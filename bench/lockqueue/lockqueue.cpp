// What applications feel while a table is rewritten behind a long reader:
// limpera's full run of the table against vacuumdb --full.
//
//   bench_lockqueue [scale=30] [clients=4] [seconds=35] [reader=1]
//
// Needs LIMPERA_PG_HOST/PORT/USER/PASSWORD (a superuser; scripts/pg start)
// and pgbench and vacuumdb on the PATH. In a scratch database, before each
// case pgbench_accounts is made afresh (pgbench -i -s scale: about 13 MB a
// unit of scale) and 40 % of its rows are deleted. Then pgbench runs
// `clients` clients for `seconds` s — the built-in select-only script nine
// times in ten, an update of one account the tenth — with per-transaction
// logs; 5 s in, a reader opens a transaction that reads the table and holds
// it for 10 s, and 0.3 s later the operation starts:
//   alone:    VACUUM FULL with nothing in the way (no reader): the rewrite itself
//   limpera:  limpera's full run of the table (one cycle, no index phase)
//   vacuumdb: vacuumdb --full of the table
// reader=0 leaves the reader out: what the rewrite alone costs the
// applications, which is where PostgreSQL 19's online rewrite (limpera's
// full run there sends REPACK (CONCURRENTLY)) differs from VACUUM FULL.
// Per case: how long the operation took, the stall (100 ms slots between its
// start and end in which no pgbench transaction finished), the worst
// transaction latency, the transactions finished meanwhile, pgbench's failed
// transactions and aborted clients, and what happened to the reader.
// LIMPERA_BENCH_LOG=1 shows the run's log lines on standard error and keeps
// the pgbench logs.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench_pg.h"
#include "db/database_manager.h"
#include "run/maintenance_run.h"
#include "session/app_state.h"

using namespace limpera;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTable = "pgbench_accounts";

double epochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

db::pg::Conn connect(const std::string& dbname) {
  return bench::MustConnect(db::DatabaseManager(bench::ClusterParams(dbname)).Connect(dbname));
}

// The program with its arguments, its standard output to `out` when given;
// returns at once with the child's PID.
pid_t spawn(std::vector<std::string> args, const std::string& out = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);  // the child's stdout must not repeat what is buffered here
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PGPASSWORD", bench::RequiredEnv("LIMPERA_PG_PASSWORD").c_str(), 1);
    if (!out.empty()) {
      if (std::FILE* f = std::freopen(out.c_str(), "w", stdout); !f) ::_exit(126);
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

bool waitOK(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> connArgs(const std::string& dbname) {
  return {"-h", bench::RequiredEnv("LIMPERA_PG_HOST"), "-p", bench::RequiredEnv("LIMPERA_PG_PORT"), "-U",
          bench::RequiredEnv("LIMPERA_PG_USER"), dbname};
}

// pgbench_accounts afresh, 40 % of its rows deleted, statistics flushed.
void seed(const std::string& dbname, int scale, const fs::path& work) {
  auto args = std::vector<std::string>{"pgbench", "-q", "-i", "-s", std::to_string(scale)};
  for (auto& a : connArgs(dbname)) args.push_back(a);
  if (!waitOK(spawn(args, (work / "init.txt").string()))) {
    std::fprintf(stderr, "pgbench -i failed: see %s\n", (work / "init.txt").c_str());
    std::exit(1);
  }
  auto c = connect(dbname);
  bench::MustExec(c, fmt::format("DELETE FROM {} WHERE aid % 5 < 2", kTable));
  bench::MustExec(c, fmt::format("ANALYZE {}", kTable));
  bench::MustExec(c, "SELECT pg_stat_force_next_flush()");
  bench::MustExec(c, "CHECKPOINT");
}

// The reader: a transaction that reads the table, then keeps it 10 s. Rolled
// back at once when something ends its statement, as an application would.
struct ReaderFate {
  bool completed = false;
  std::string error;
};
ReaderFate readFor10s(const std::string& dbname, std::atomic<bool>& holding) {
  auto c = connect(dbname);
  ReaderFate fate;
  bench::MustExec(c, "BEGIN");
  bench::MustExec(c, fmt::format("SELECT count(*) FROM (SELECT 1 FROM {} LIMIT 1000) s", kTable));
  holding = true;
  auto r = c.Exec("SELECT pg_sleep(10)");
  if (r) {
    fate.completed = static_cast<bool>(c.Exec("COMMIT"));
  } else {
    fate.error = r.error().message;
    (void)c.Exec("ROLLBACK");
  }
  return fate;
}

struct Figures {
  double opSeconds = 0;
  double stallSeconds = 0;
  double worstMs = 0;
  long finishedDuring = 0;
  long failedInLogs = 0;
  std::string pgbenchFailed = "?";
  std::string aborted = "0";
  std::string reader;
  std::string note;
};

// Reads every pgbench log of the prefix: the stall and worst latency in
// [from, to) and the failures anywhere.
void readLogs(const fs::path& dir, const std::string& prefix, double from, double to, Figures& f) {
  std::set<long> busy;  // 100 ms slots with a finished transaction
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.path().filename().string().starts_with(prefix + ".")) continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string client, no, latency, script, sec, usec;
      if (!(s >> client >> no >> latency >> script >> sec >> usec)) continue;
      if (latency == "failed") {
        ++f.failedInLogs;
        continue;
      }
      if (latency == "skipped") continue;
      const double end = std::stod(sec) + std::stod(usec) / 1e6;
      const double ms = std::stod(latency) / 1000.0;
      if (end >= from && end < to) {
        busy.insert(static_cast<long>((end - from) * 10));
        ++f.finishedDuring;
      }
      // A transaction that overlapped the operation counts for the worst latency.
      if (end >= from && end - ms / 1000.0 < to) f.worstMs = std::max(f.worstMs, ms);
    }
  }
  const long slots = static_cast<long>(std::ceil((to - from) * 10));
  f.stallSeconds = static_cast<double>(std::max(0L, slots - static_cast<long>(busy.size()))) / 10.0;
}

std::string afterColon(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return "?";
  const auto end = text.find('\n', at);
  return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

enum class Op { Alone, Limpera, Vacuumdb };

// limpera's full run of the table, in this process, as the run endpoint starts it.
void runLimpera(const std::string& dbname, Figures& f) {
  auto state = session::NewAppState(session::StoresIn(fs::path(std::getenv("LOCALAPPDATA"))));
  const std::shared_ptr<const db::DatabaseManager> mgr = db::New(bench::ClusterParams(dbname));
  state->SetConnection({mgr, bench::ClusterParams(dbname), {}, ""});
  state->SetDiagnosis(mgr, {.dbname = dbname});
  state->SetRun(session::NewRunHandle());
  run::MaintenanceOptions o;
  o.useFull = true;
  o.reindex = false;
  o.maxCycles = 1;
  o.threshold = 0;
  o.minDead = 0;
  o.targetTable = std::string("public.") + kTable;
  // The online rewrite where the server has one (19): pgbench's READ
  // COMMITTED transactions hold no snapshot it could empty.
  o.onlineRewrite = true;
  run::RunMaintenance(state, o);
  const auto snap = state->RunInfoSnapshot();
  if (!snap) return;
  std::vector<std::string> said;
  for (std::size_t i = 0; i < snap->EventCount(); ++i) {
    const nlohmann::json e = snap->EventJSON(i);
    if (e["type"] == "table_done") {
      said.push_back("table " + e["result"]["outcome"].get<std::string>() + " by " +
                     e["result"].value("statement", std::string("?")));
    } else if (e["type"] == "blocker_session") {
      said.push_back(fmt::format("{} pid {} ({})", e["action"].get<std::string>(), e["pid"].dump(),
                                 e["reason"].get<std::string>()));
    }
  }
  f.note = fmt::format("{}", fmt::join(said, ", "));
}

Figures runCase(Op op, const std::string& dbname, int scale, int clients, int seconds, bool withReader,
                const fs::path& work) {
  seed(dbname, scale, work);
  const std::string name = op == Op::Alone ? "alone" : op == Op::Limpera ? "limpera" : "vacuumdb";
  auto args = std::vector<std::string>{"pgbench", "-n", "-c", std::to_string(clients), "-j", std::to_string(clients),
                                       "-T", std::to_string(seconds), "-l", "--log-prefix=" + (work / ("log_" + name)).string(),
                                       "-b", "select-only@9", "-f", (work / "update.sql").string() + "@1"};
  for (auto& a : connArgs(dbname)) args.push_back(a);
  const fs::path out = work / (name + ".txt");
  const pid_t bench = spawn(args, out.string());
  std::this_thread::sleep_for(std::chrono::seconds(5));

  std::atomic<bool> holding{false};
  std::future<ReaderFate> reader;
  if (op != Op::Alone && withReader) {
    reader = std::async(std::launch::async, [&] { return readFor10s(dbname, holding); });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  Figures f;
  const double from = epochNow();
  const auto t0 = Clock::now();
  if (op == Op::Limpera) {
    runLimpera(dbname, f);
  } else if (op == Op::Vacuumdb) {
    auto v = std::vector<std::string>{"vacuumdb", "-q", "--full", "-t", kTable, "-h", bench::RequiredEnv("LIMPERA_PG_HOST"),
                                      "-p", bench::RequiredEnv("LIMPERA_PG_PORT"), "-U", bench::RequiredEnv("LIMPERA_PG_USER"),
                                      "-d", dbname};
    if (!waitOK(spawn(v))) f.note = "vacuumdb failed";
  } else {
    auto c = connect(dbname);
    bench::MustExec(c, fmt::format("VACUUM FULL {}", kTable));
  }
  f.opSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double to = epochNow();
  if (reader.valid()) {
    const auto fate = reader.get();
    std::string error = fate.error;
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    f.reader = fate.completed ? "kept its 10 s" : "ended: " + error;
  } else {
    f.reader = "none";
  }
  if (!waitOK(bench)) std::fprintf(stderr, "pgbench (%s) exited with an error: see %s\n", name.c_str(), out.c_str());
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  f.pgbenchFailed = afterColon(text.str(), "number of failed transactions: ");
  long abortedClients = 0;
  for (std::size_t at = 0; (at = text.str().find("aborted in command", at)) != std::string::npos; ++at) ++abortedClients;
  f.aborted = std::to_string(abortedClients);
  readLogs(work, "log_" + name, from, to, f);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::atoi(argv[1]) : 30;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 35;
  const bool withReader = argc > 4 ? std::atoi(argv[4]) != 0 : true;
  char scratch[] = "/tmp/limpera-bench-lockqueue-XXXXXX";
  if (!::mkdtemp(scratch)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = scratch;
  ::setenv("LOCALAPPDATA", scratch, 1);  // the run's report goes here, not to the user's folder
  // LIMPERA_BENCH_LOG=1 keeps the run's log lines (on standard error).
  if (!std::getenv("LIMPERA_BENCH_LOG"))
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
  {
    std::ofstream update(work / "update.sql");
    update << "\\set aid random(1, 100000 * :scale)\n\\set delta random(-5000, 5000)\n"
              "UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;\n";
  }
  const std::string dbname = fmt::format("limpera_bench_lockqueue_{}", ::getpid());
  {
    auto admin = connect("postgres");
    bench::MustExec(admin, "CREATE DATABASE " + dbname);
  }
  std::printf("pgbench_accounts at scale %d (40 %% of rows deleted), %d clients, %d s; select-only 9 : 1 update;\n"
              "%s\n",
              scale, clients, seconds,
              withReader ? "a reader holds the table for 10 s from 5 s in, the operation starts 0.3 s later"
                         : "no reader: the operation starts 5 s in");
  {
    seed(dbname, scale, work);
    auto c = connect(dbname);
    auto size = c.QueryValue<std::string>(fmt::format("SELECT pg_size_pretty(pg_total_relation_size('{}'))", kTable));
    std::printf("table before each case: %s\n", size ? size->c_str() : "?");
  }
  std::printf("%-9s %9s %9s %12s %12s %8s %8s  %s\n", "case", "op (s)", "stall (s)", "worst (ms)", "txns during",
              "failed", "aborted", "reader / notes");
  std::fflush(stdout);
  for (Op op : {Op::Alone, Op::Limpera, Op::Vacuumdb}) {
    const auto f = runCase(op, dbname, scale, clients, seconds, withReader, work);
    const char* name = op == Op::Alone ? "alone" : op == Op::Limpera ? "limpera" : "vacuumdb";
    std::printf("%-9s %9.2f %9.1f %12.0f %12ld %8s %8s  %s%s%s\n", name, f.opSeconds, f.stallSeconds, f.worstMs,
                f.finishedDuring, (f.pgbenchFailed + (f.failedInLogs ? "+" + std::to_string(f.failedInLogs) : "")).c_str(),
                f.aborted.c_str(), f.reader.c_str(), f.note.empty() ? "" : "; ", f.note.c_str());
    std::fflush(stdout);
  }
  {
    auto admin = connect("postgres");
    bench::MustExec(admin, "DROP DATABASE " + dbname + " WITH (FORCE)");
  }
  if (std::getenv("LIMPERA_BENCH_LOG")) {
    std::printf("pgbench logs kept in %s\n", work.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return 0;
}
