// RunVacuum's own overhead per tiny table, measured in one run against the
// bare statement on the same connection. Needs LIMPERA_PG_HOST, _PORT, _USER
// and _PASSWORD (a superuser on a loopback cluster, as scripts/pg prints);
// makes a scratch database and drops it again.
//
//   bench_vacuum_overhead [tables=100] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "bench_pg.h"
#include "db/database_manager.h"
#include "vacuum/blocker_monitor.h"
#include "vacuum/vacuum_runner.h"

using namespace limpera;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int tables = argc > 1 ? std::atoi(argv[1]) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (tables < 1 || rounds < 1) return 2;

  // The program's log lines are formatted as in production, then dropped.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));

  db::ConnectionParams p = bench::ClusterParams("postgres");
  auto admin = bench::MustConnect(db::DatabaseManager(p).Connect("postgres"));
  std::string dbname = fmt::format("limpera_bench_vac_{:x}", std::random_device()() & 0xffffff);
  bench::MustExec(admin, "CREATE DATABASE " + dbname);
  p.dbname = dbname;
  auto db = db::New(p);

  {
    auto setup = bench::MustConnect(db->Connect(dbname));
    for (int i = 0; i < tables; ++i) {
      bench::MustExec(setup, fmt::format("CREATE TABLE t{0} (id int PRIMARY KEY, v text); INSERT INTO t{0} VALUES (1, 'a'), (2, 'b'); "
                              "DELETE FROM t{0} WHERE id = 2; ANALYZE t{0};", i));
    }
  }
  auto work = std::make_shared<db::pg::Conn>(bench::MustConnect(db->Connect(dbname)));
  auto mon = std::make_shared<db::pg::Conn>(bench::MustConnect(db->Connect(dbname)));
  auto infos = db->GetTablesNeedingVacuum(*work, 0, 0);
  if (!infos || static_cast<int>(infos->size()) != tables) {
    std::fprintf(stderr, "table list failed\n");
    return 1;
  }

  std::printf("tables=%d rounds=%d (per-table figures in ms, averaged over %d vacuums)\n", tables, rounds, tables * rounds);
  for (bool full : {false, true}) {
    const auto mode = full ? vacuum::VacuumMode::Full : vacuum::VacuumMode::Plain;
    auto runner = vacuum::NewRunner({.db = db,
                                     .conn = work,
                                     .monitorConn = mon,
                                     .mode = mode,
                                     .canTerminate = true,
                                     .onStatus = [](const std::string&) {},
                                     .isCancelled = [] { return false; }});
    Clock::duration bare{}, measures{}, run{};
    std::vector<double> own;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
      for (const auto& t : *infos) {
        // The bare statement, then the measurement statements the runner
        // issues around it, then the runner itself, all on the same table.
        auto a = Clock::now();
        bench::MustExec(*work, vacuum::BuildVacuumSQL(mode, t));
        auto b = Clock::now();
        db->GetTableSize(*mon, t.qualifiedName);
        db->GetTableSize(*mon, t.qualifiedName);
        db->ClearStatSnapshot(*mon);
        db->GetDeadTuples(*mon, t.schema, t.name);
        auto c = Clock::now();
        auto r = runner.RunVacuum(t);
        auto d = Clock::now();
        if (r.outcome != vacuum::VacuumOutcome::Success) ++failures;
        bare += b - a;
        measures += c - b;
        run += d - c;
        own.push_back(bench::Millis((d - c) - (b - a) - (c - b)));
      }
    }
    double n = static_cast<double>(tables) * rounds;
    double bareMs = bench::Millis(bare) / n, measMs = bench::Millis(measures) / n, runMs = bench::Millis(run) / n;
    std::printf("%s: bare %.3f | RunVacuum %.3f | ratio %.2f | difference %.3f per table"
                " | of which measurement statements %.3f | runner's own overhead: mean %.3f, median %.3f%s\n",
                full ? "VACUUM FULL ANALYZE" : "VACUUM ANALYZE     ", bareMs, runMs, runMs / bareMs, runMs - bareMs,
                measMs, runMs - bareMs - measMs, bench::Median(own), failures ? fmt::format(" ({} failed)", failures).c_str() : "");
  }

  // The monitor alone: started and stopped around a statement that never
  // lets it poll. Starting must not wait, and Stop must not wait for a tick.
  {
    constexpr int kMonitors = 500;
    auto a = Clock::now();
    for (int i = 0; i < kMonitors; ++i) {
      auto m = vacuum::NewBlockerMonitor({.db = db,
                                          .monitorConn = mon,
                                          .vacuumPID = work->BackendPID(),
                                          .canTerminate = true,
                                          .timeLimit = vacuum::TimeLimit::GiveUp,
                                          .state = std::make_shared<vacuum::MonitorState>(),
                                          .onStatus = [](const std::string&) {}});
      m->Stop();
    }
    std::printf("monitor start + Stop without a poll: %.3f ms each (%d monitors)\n", bench::Millis(Clock::now() - a) / kMonitors,
                kMonitors);
  }

  work.reset();
  mon.reset();
  bench::MustExec(admin, fmt::format("DROP DATABASE {} WITH (FORCE)", dbname));
  return 0;
}
