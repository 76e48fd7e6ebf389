// A maintenance run against vacuumdb over the same tables.
//
//   bench_run_overhead [tables=100] [rows_per_table=8000] [tiny_tables=200] [rounds=3] [scale=0] [up_to=10000]
//
// Needs LIMPERA_PG_HOST/PORT/USER/PASSWORD (a superuser; scripts/pg start).
// Creates a scratch database, then for each pairing rebuilds the same
// tables with the same dead tuples before each side (TRUNCATE, INSERT,
// UPDATE of every 5th row: the same pages, the same dead tuples, the same
// index entries; a side never inherits the free space the other left):
//   quick: limpera quick run (1 cycle, no index phase) vs vacuumdb --analyze
//   full:  limpera full run  (1 cycle, no index phase) vs vacuumdb --full --analyze
//   tiny:  the quick pairing on tiny tables; (limpera − vacuumdb) ÷ tables
// Each pairing runs `rounds` times, the side that goes first alternating;
// the medians and their ratio are printed (goals: quick ≤ 1.15, full ≤ 1.10,
// tiny cost ≤ 1 ms a table).
//
// Either count may be 0 to skip its pairings.
// scale > 0 adds the tiny pairing at 200, 2,000 and 10,000 tables (those
// ≤ scale) in a database of `scale` tiny tables that is kept between runs
// (limpera_bench_run_scale_<scale>): made once, reused while complete.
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

std::string createTable(const std::string& name, int rows) {
  return fmt::format("CREATE TABLE {0} (id int PRIMARY KEY, v text); INSERT INTO {0} SELECT g, repeat(md5(g::text), 2) "
                     "FROM generate_series(1, {1}) g",
                     name, rows);
}

// The first `tables` tables of the set rebuilt as they were made, then
// every 5th row updated: the same dead tuples before every side. The rest
// of the database keeps no dead tuples, so only these are candidates.
void seed(const std::string& dbname, const std::string& prefix, int tables, int rows) {
  auto c = connect(dbname);
  for (int i = 0; i < tables; ++i)
    bench::MustExec(c, fmt::format("TRUNCATE {0}{1}; INSERT INTO {0}{1} SELECT g, repeat(md5(g::text), 2) FROM "
                                   "generate_series(1, {2}) g; UPDATE {0}{1} SET v = v WHERE id % 5 = 0",
                                   prefix, i, rows));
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

// Where limpera's time went, from the run's event time stamps.
struct Split {
  double setup = 0;  // run start to the first table_started: connections, sizes, candidates
  double pre = 0;    // per table: table_started to the first status (size, estimate, monitor start)
  double body = 0;   // per table: that status to table_done (statement, monitor stop, measurements)
  double gap = 0;    // per table: table_done to the next table_started
  double tail = 0;   // the last table_done to the run's end: database size, index lists, report
};

double runLimpera(const std::string& dbname, bool full, int expectTables, Split& split) {
  auto state = session::NewAppState(session::StoresIn(platform::DataDir()));
  const std::shared_ptr<const db::DatabaseManager> mgr = db::New(bench::ClusterParams(dbname));
  state->SetConnection({mgr, bench::ClusterParams(dbname), {}, ""});
  state->SetDiagnosis(mgr, {.dbname = dbname});
  state->SetRun(session::NewRunHandle());
  run::MaintenanceOptions o;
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
  double pre = 0, body = 0, gap = 0, firstStarted = -1, lastDone = 0, started = 0, runStart = -1, runEnd = 0;
  int gaps = 0;
  for (std::size_t i = 0; i < snap.EventCount(); ++i) {
    const auto e = snap.EventJSON(i);
    const double t = e["t"].get<double>();
    if (runStart < 0) runStart = t;
    runEnd = t;
    if (e["type"] == "table_started") {
      if (firstStarted < 0) firstStarted = t;
      started = t;
      if (lastDone > 0) gap += t - lastDone, ++gaps;
    } else if (e["type"] == "table_status" && started > 0) {
      pre += t - started;
      started = t;
    } else if (e["type"] == "table_done") {
      body += t - started;
      lastDone = t;
      ++done;
    }
  }
  if (done != expectTables) {
    std::fprintf(stderr, "limpera vacuumed %d tables, expected %d\n", done, expectTables);
    std::exit(1);
  }
  const double n = expectTables;
  split.setup += firstStarted - runStart;
  split.pre += pre / n;
  split.body += body / n;
  split.gap += gaps ? gap / gaps : 0.0;
  split.tail += runEnd - lastDone;
  return s;
}

struct Pairing {
  const char* name;
  std::string dbname;
  std::string prefix;
  int n;
  int rows;
  bool full;
};

// The pairing `rounds` times, the side that goes first alternating; prints
// the medians, their ratio, limpera's cost per table and where its time went.
void runPairing(const Pairing& p, int rounds) {
  std::vector<double> lim, vdb;
  Split split;
  for (int r = 0; r < rounds; ++r) {
    const bool limperaFirst = r % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      seed(p.dbname, p.prefix, p.n, p.rows);
      if ((side == 0) == limperaFirst)
        lim.push_back(runLimpera(p.dbname, p.full, p.n, split));
      else
        vdb.push_back(runVacuumdb(p.dbname, p.prefix, p.n, p.full));
    }
  }
  const double l = bench::Median(lim), v = bench::Median(vdb);
  std::printf("%-16s limpera %.3f s  vacuumdb %.3f s  ratio %.3f  (limpera − vacuumdb) per table %.3f ms  [rounds:",
              p.name, l, v, l / v, (l - v) * 1000.0 / p.n);
  for (int r = 0; r < rounds; ++r) std::printf(" %.3f/%.3f", lim[r], vdb[r]);
  std::printf("]\n");
  std::printf("  limpera, mean of rounds: %.1f ms set-up; per table %.3f ms before the statement, %.3f ms statement + "
              "measurements, %.3f ms between tables; %.1f ms after the last table\n",
              split.setup * 1000 / rounds, split.pre * 1000 / rounds, split.body * 1000 / rounds,
              split.gap * 1000 / rounds, split.tail * 1000 / rounds);
  std::fflush(stdout);
}

// The kept database of `count` tiny tables; made when missing or incomplete.
std::string scaleDatabase(int count) {
  const std::string dbname = fmt::format("limpera_bench_run_scale_{}", count);
  {
    auto admin = connect("postgres");
    auto exists = admin.QueryValue<std::int64_t>(
        fmt::format("SELECT count(*) FROM pg_database WHERE datname = '{}'", dbname));
    if (!exists || *exists == 0) bench::MustExec(admin, "CREATE DATABASE " + dbname);
  }
  auto c = connect(dbname);
  auto have = c.QueryValue<std::int64_t>("SELECT count(*) FROM pg_class WHERE relkind = 'r' AND relname ~ '^tiny[0-9]+$'");
  if (have && *have == count) return dbname;
  const auto t0 = Clock::now();
  bench::MustExec(c, "SET client_min_messages = warning");  // no notice for each table not there yet
  for (int i = 0; i < count; ++i)
    bench::MustExec(c, fmt::format("DROP TABLE IF EXISTS tiny{0}; {1}", i, createTable(fmt::format("tiny{}", i), 10)));
  bench::MustExec(c, "VACUUM ANALYZE");
  std::printf("made %s: %d tiny tables in %.1f s\n", dbname.c_str(), count,
              std::chrono::duration<double>(Clock::now() - t0).count());
  return dbname;
}

}  // namespace

int main(int argc, char** argv) {
  const int tables = argc > 1 ? std::atoi(argv[1]) : 100;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 8000;
  const int tiny = argc > 3 ? std::atoi(argv[3]) : 200;
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);
  const int scale = argc > 5 ? std::atoi(argv[5]) : 0;
  // The largest scale pairing to run: 200 alone measures the per-run costs
  // of a database of `scale` tables without vacuuming all of them.
  const int scaleUpTo = argc > 6 ? std::atoi(argv[6]) : 10000;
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
    for (int i = 0; i < tables; ++i) bench::MustExec(c, createTable(fmt::format("big{}", i), rows));
    for (int i = 0; i < tiny; ++i) bench::MustExec(c, createTable(fmt::format("tiny{}", i), 10));
    bench::MustExec(c, "VACUUM ANALYZE");
    auto size = c.QueryValue<std::string>("SELECT pg_size_pretty(pg_total_relation_size(to_regclass('big0')))");
    std::printf("tables: %d × %s (%d rows), tiny: %d, rounds: %d\n", tables, size ? size->c_str() : "-", rows, tiny,
                rounds);
  }

  // What one statement round trip costs here.
  {
    auto c = connect(dbname);
    const auto t0 = Clock::now();
    for (int i = 0; i < 500; ++i) bench::MustExec(c, "SELECT 1");
    std::printf("round trip (SELECT 1): %.3f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 500);
  }

  std::fflush(stdout);
  if (tables > 0) {
    runPairing({"quick", dbname, "big", tables, rows, false}, rounds);
    runPairing({"full", dbname, "big", tables, rows, true}, rounds);
  }
  if (tiny > 0) runPairing({"tiny quick", dbname, "tiny", tiny, 10, false}, rounds);
  {
    auto admin = connect("postgres");
    bench::MustExec(admin, "DROP DATABASE " + dbname + " WITH (FORCE)");
  }

  if (scale > 0) {
    const std::string kept = scaleDatabase(scale);
    for (int n : {200, 2000, 10000}) {
      if (n > scale || n > scaleUpTo) break;
      runPairing({n == 200 ? "scale 200" : n == 2000 ? "scale 2000" : "scale 10000", kept, "tiny", n, 10, false},
                 rounds);
    }
  }
  return 0;
}
