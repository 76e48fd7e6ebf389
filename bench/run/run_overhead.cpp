// A maintenance run against vacuumdb over the same tables.
//
//   bench_run_overhead [tables=200] [rows_per_table=8000] [tiny_tables=200]
//
// Needs LIMPERA_PG_HOST/PORT/USER/PASSWORD (a superuser; scripts/pg start).
// Creates a scratch database, then for each pairing re-seeds the same dead
// tuples before each side:
//   quick: limpera quick run (1 cycle, no index phase) vs vacuumdb --analyze
//   full:  limpera full run  (1 cycle, no index phase) vs vacuumdb --full --analyze
//   tiny:  the quick pairing on tiny tables; (limpera − vacuumdb) ÷ tables
// and prints the times and ratios (goal ≤ 1.15, tiny cost < 1 ms/table).
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_pg.h"
#include "db/database_manager.h"
#include "session/app_state.h"
#include "run/maintenance_run.h"
#include "platform/data_dir.h"

using namespace limpera;
using Clock = std::chrono::steady_clock;

namespace {

db::pg::Conn connect(const std::string& dbname) {
  return bench::MustConnect(db::DatabaseManager(bench::ClusterParams(dbname)).Connect(dbname));
}

// Every 5th row updated: the same dead tuples before every side.
void seed(const std::string& dbname, const std::string& prefix, int tables) {
  auto c = connect(dbname);
  for (int i = 0; i < tables; ++i) bench::MustExec(c, fmt::format("UPDATE {}{} SET v = v WHERE id % 5 = 0", prefix, i));
  bench::MustExec(c, "SELECT pg_stat_force_next_flush()");
  bench::MustExec(c, "CHECKPOINT");
}

double runVacuumdb(const std::string& dbname, const std::string& prefix, int tables, bool full) {
  std::vector<std::string> args = {"/usr/lib/postgresql/15/bin/vacuumdb", "-q", "--analyze", "-h",
                                   bench::RequiredEnv("LIMPERA_PG_HOST"), "-p", bench::RequiredEnv("LIMPERA_PG_PORT"), "-U",
                                   bench::RequiredEnv("LIMPERA_PG_USER"), "-d", dbname};
  if (full) args.push_back("--full");
  for (int i = 0; i < tables; ++i) {
    args.push_back("-t");
    args.push_back(fmt::format("{}{}", prefix, i));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PGPASSWORD", bench::RequiredEnv("LIMPERA_PG_PASSWORD").c_str(), 1);
    ::setenv("PGSSLMODE", "require", 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "vacuumdb failed (status %d)\n", status);
    std::exit(1);
  }
  return s;
}

double runLimpera(const std::string& dbname, bool full, int expectTables) {
  auto state = session::NewAppState(session::StoresIn(platform::DataDir()));
  const std::shared_ptr<const db::DatabaseManager> mgr = db::New(bench::ClusterParams(dbname));
  state->SetConnection({mgr, bench::ClusterParams(dbname), {}, ""});
  state->SetDiagnosis(mgr, {.dbname = dbname});
  state->SetRun(session::NewRunHandle());
  session::MaintenanceOptions o;
  o.useFull = full;
  o.reindex = false;
  o.maxCycles = 1;
  o.threshold = 1.0;
  o.minDead = 1;
  const auto t0 = Clock::now();
  run::RunMaintenance(state, o);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  int done = 0;
  const auto snap = *state->RunInfoSnapshot();
  for (std::size_t i = 0; i < snap.EventCount(); ++i)
    if ((*snap.Event(i).envelope)["type"] == "table_done") ++done;
  // Where a table's time goes, from the events' time stamps: before the
  // statement (PID, size), statement and after-measurements, and between
  // one table's end and the next one's start.
  double pre = 0, body = 0, gap = 0, lastDone = 0, started = 0;
  int gaps = 0;
  for (std::size_t i = 0; i < snap.EventCount(); ++i) {
    const auto& e = *snap.Event(i).envelope;
    const double t = e["t"].get<double>();
    if (e["type"] == "table_started") {
      started = t;
      if (lastDone > 0) gap += t - lastDone, ++gaps;
    } else if (e["type"] == "table_status" && started > 0) {
      pre += t - started;
      started = t;
    } else if (e["type"] == "table_done") {
      body += t - started;
      lastDone = t;
    }
  }
  if (expectTables > 0)
    std::printf("  limpera per table: %.3f ms before the statement, %.3f ms statement + measurements, %.3f ms "
                "between tables\n",
                pre * 1000 / expectTables, body * 1000 / expectTables, gaps ? gap * 1000 / gaps : 0.0);
  if (done != expectTables) {
    std::fprintf(stderr, "limpera vacuumed %d tables, expected %d\n", done, expectTables);
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int tables = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 8000;
  const int tiny = argc > 3 ? std::atoi(argv[3]) : 200;
  // Reports go to a scratch folder, not the user's.
  char scratch[] = "/tmp/limpera-bench-run-XXXXXX";
  if (::mkdtemp(scratch)) ::setenv("LOCALAPPDATA", scratch, 1);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));

  const std::string dbname = fmt::format("limpera_bench_run_{}", ::getpid());
  {
    auto admin = connect("postgres");
    bench::MustExec(admin, "CREATE DATABASE " + dbname);
  }
  {
    auto c = connect(dbname);
    for (int i = 0; i < tables; ++i)
      bench::MustExec(c, fmt::format("CREATE TABLE big{0} (id int PRIMARY KEY, v text); INSERT INTO big{0} SELECT g, "
                          "repeat(md5(g::text), 2) FROM generate_series(1, {1}) g",
                          i, rows));
    for (int i = 0; i < tiny; ++i)
      bench::MustExec(c, fmt::format("CREATE TABLE tiny{0} (id int PRIMARY KEY, v text); INSERT INTO tiny{0} SELECT g, 'x' "
                          "FROM generate_series(1, 10) g",
                          i));
    bench::MustExec(c, "VACUUM ANALYZE");
    auto size = c.QueryValue<std::string>("SELECT pg_size_pretty(pg_total_relation_size('big0'))");
    std::printf("tables: %d × %s (%d rows), tiny: %d\n", tables, size ? size->c_str() : "?", rows, tiny);
  }

  // What one statement round trip costs here: limpera's per-table
  // measurements (PID, sizes, dead tuples, index list) are each one.
  {
    auto c = connect(dbname);
    const auto t0 = Clock::now();
    for (int i = 0; i < 500; ++i) bench::MustExec(c, "SELECT 1");
    std::printf("round trip (SELECT 1): %.3f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 500);
  }

  struct Pair {
    const char* name;
    std::string prefix;
    int n;
    bool full;
  } pairs[] = {{"quick", "big", tables, false}, {"full", "big", tables, true}, {"tiny quick", "tiny", tiny, false}};

  // Tiny tables must not be candidates in the big pairings and vice versa:
  // only the seeded set has dead tuples.
  for (const auto& p : pairs) {
    seed(dbname, p.prefix, p.n);
    const double lim = runLimpera(dbname, p.full, p.n);
    seed(dbname, p.prefix, p.n);
    const double vdb = runVacuumdb(dbname, p.prefix, p.n, p.full);
    std::printf("%-10s limpera %.3f s  vacuumdb %.3f s  ratio %.3f  (limpera − vacuumdb) per table %.3f ms\n",
                p.name, lim, vdb, lim / vdb, (lim - vdb) * 1000.0 / p.n);
  }

  auto admin = connect("postgres");
  bench::MustExec(admin, "DROP DATABASE " + dbname + " WITH (FORCE)");
  return 0;
}
