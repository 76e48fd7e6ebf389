// POST /api/select through the in-process handler on a database with N
// candidate tables, measured in the same run beside one catalogue statement
// that computes the same bloat estimate for every table at once; and GET
// /api/activity with many open sessions on the database. Checks that the
// figures of the reply equal those of the per-table statement.
//
// Needs LIMPERA_PG_HOST, _PORT, _USER and _PASSWORD (a superuser on a
// loopback cluster, as scripts/pg prints); makes scratch databases and
// drops them again.
//
//   bench_select [tables=200,2000] [rounds=7] [sessions=200]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "bench_pg.h"
#include "db/database_manager.h"
#include "api/front_door.h"
#include "platform/data_dir.h"

using namespace limpera;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// The estimate of every user table in one statement: the same formula as
// the per-table one, over pg_stats grouped once.
constexpr const char* kAllAtOnce =
    "WITH st AS (SELECT schemaname, tablename, sum(avg_width) AS sum_width, count(*) AS n_cols "
    "FROM pg_stats GROUP BY schemaname, tablename), "
    "t AS (SELECT n.nspname, c.relname, c.relpages, c.reltuples, "
    "COALESCE(substring(array_to_string(c.reloptions, ',') from 'fillfactor=(\\d+)')::int, 100) AS fillfactor "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_stat_user_tables s ON s.relid = c.oid "
    "WHERE c.relkind = 'r') "
    "SELECT t.nspname, t.relname, "
    "CASE WHEN t.relpages = 0 OR t.reltuples = 0 OR COALESCE(st.n_cols, 0) = 0 THEN NULL "
    "ELSE ROUND( (100 * (1 - (t.reltuples * (23 + 4 + COALESCE(st.sum_width, 0) "
    "+ CASE WHEN st.n_cols > 8 THEN CEIL(st.n_cols / 8.0) ELSE 0 END)) "
    "/ (t.fillfactor / 100.0 * current_setting('block_size')::int * t.relpages)))::numeric, 1) END AS bloat_pct "
    "FROM t LEFT JOIN st ON st.schemaname = t.nspname AND st.tablename = t.relname";

struct Cluster {
  std::string host = bench::RequiredEnv("LIMPERA_PG_HOST");
  int port = std::atoi(bench::RequiredEnv("LIMPERA_PG_PORT").c_str());
  std::string user = bench::RequiredEnv("LIMPERA_PG_USER");
  std::string password = bench::RequiredEnv("LIMPERA_PG_PASSWORD");
  db::ConnectionParams params(const std::string& dbname) const { return {host, port, user, password, dbname}; }
};

struct Api {
  std::shared_ptr<session::AppState> state = session::NewAppState(session::StoresIn(platform::DataDir()));
  json call(const std::string& method, const std::string& path, const json& body = json::object()) const {
    http::Request r;
    r.method = method;
    r.path = path;
    r.headers.emplace("Host", "127.0.0.1");
    r.headers.emplace("X-Auth-Token", state->Token());
    if (method == "POST") r.body = body.dump();
    auto res = api::FrontDoor{state}(r);
    auto j = json::parse(res.body, nullptr, false);
    if (res.status != 200 || j.is_discarded() || j.value("ok", false) != true) {
      std::fprintf(stderr, "%s %s: %d %.300s\n", method.c_str(), path.c_str(), res.status, res.body.c_str());
      std::exit(1);
    }
    return j;
  }
};

// Tables with 100 rows of which 10 are dead (10 %, all candidates), analysed.
void seed(db::pg::Conn& c, int n) {
  bench::MustExec(c, fmt::format(
              "DO $$ BEGIN FOR i IN 1..{} LOOP "
              "EXECUTE format('CREATE TABLE t_%s (id int primary key, pad text, n numeric)', i); "
              "EXECUTE format('INSERT INTO t_%s SELECT g, repeat(''x'', 30), g FROM generate_series(1, 100) g', i); "
              "EXECUTE format('DELETE FROM t_%s WHERE id <= 10', i); "
              "END LOOP; END $$",
              n));
  bench::MustExec(c, "ANALYZE");
  bench::MustExec(c, "SELECT pg_stat_force_next_flush()");
}

void benchSelect(const Cluster& cl, int n, int rounds) {
  const std::string dbname = fmt::format("limpera_bench_select_{}_{}", n, ::getpid());
  auto admin = bench::MustConnect(db::DatabaseManager(cl.params("postgres")).Connect("postgres"));
  bench::MustExec(admin, "DROP DATABASE IF EXISTS " + dbname);
  bench::MustExec(admin, "CREATE DATABASE " + dbname);
  db::DatabaseManager mgr(cl.params(dbname));
  {
    auto c = bench::MustConnect(mgr.Connect(dbname));
    seed(c, n);
  }

  Api api;
  api.call("POST", "/api/connect", {{"host", cl.host}, {"port", cl.port}, {"user", cl.user}, {"password", cl.password}});
  const json body = {{"dbname", dbname}, {"threshold", 1}, {"min_dead", 100}};
  auto conn = bench::MustConnect(mgr.Connect(dbname));

  // Warm both once (catalogue caches of the server), then alternate.
  json reply = api.call("POST", "/api/select", body);
  bench::MustExec(conn, kAllAtOnce);
  // The statement twice: on a connection that has run it before (warm
  // server caches), and on a fresh connection as a selection must use one
  // (connect included), since every request opens its own.
  std::vector<double> sel, one, fresh;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    reply = api.call("POST", "/api/select", body);
    auto t1 = Clock::now();
    auto all = bench::MustExec(conn, kAllAtOnce);
    auto t2 = Clock::now();
    {
      auto c = bench::MustConnect(mgr.Connect(dbname));
      auto again = bench::MustExec(c, kAllAtOnce);
    }
    auto t3 = Clock::now();
    sel.push_back(bench::Millis(t1 - t0));
    one.push_back(bench::Millis(t2 - t1));
    fresh.push_back(bench::Millis(t3 - t2));
  }
  const double s = bench::Median(sel), o = bench::Median(one), f = bench::Median(fresh);

  // The figures: reply == per-table statement == set-based statement.
  auto all = bench::MustExec(conn, kAllAtOnce);
  std::map<std::string, std::optional<double>> setBased;
  for (int i = 0; i < all.Rows(); ++i) {
    auto v = all.Get<double>(i, 2);
    std::optional<double> f = v ? *v : std::nullopt;
    if (f && *f < 0) f = 0.0;
    setBased[db::QualifiedName(*all.Value<std::string>(i, 0), *all.Value<std::string>(i, 1))] = f;
  }
  int checked = 0, differ = 0, withFigure = 0;
  for (const auto& t : reply["tables"]) {
    const std::string q = t["qualified_name"];
    const json& e = reply["estimates"][q];
    const auto single = mgr.GetTableBloatEstimate(conn, t["schema"].get<std::string>(), t["name"].get<std::string>());
    const json want = single ? json(*single) : json(nullptr);
    const json other = setBased.count(q) && setBased[q] ? json(*setBased[q]) : json(nullptr);
    ++checked;
    if (single) ++withFigure;
    if (e["bloat_pct"] != want || other != want) ++differ;
  }

  std::printf("select  tables=%-5d candidates=%-5zu  POST /api/select median %8.2f ms   one statement median %8.2f ms   ratio %.2fx\n",
              n, reply["tables"].size(), s, o, o > 0 ? s / o : 0.0);
  std::printf("        one statement on a fresh connection (connect included) median %8.2f ms   ratio %.2fx\n", f,
              f > 0 ? s / f : 0.0);
  std::printf("        figures checked against the per-table statement: %d (%d with a figure), differing: %d\n",
              checked, withFigure, differ);

  // Where the time of one selection goes, step by step on a fresh connection.
  {
    auto t0 = Clock::now();
    auto c = bench::MustConnect(mgr.Connect(dbname));
    auto t1 = Clock::now();
    (void)mgr.GetDatabaseSize(c, dbname);
    auto t2 = Clock::now();
    auto cand = mgr.GetTablesNeedingVacuum(c, 0.01, 100);
    auto t3 = Clock::now();
    auto est = mgr.EstimatePotential(c, *cand);
    auto t4 = Clock::now();
    std::printf("        steps: connect %.2f ms, size %.2f ms, candidates %.2f ms, estimates %.2f ms\n", bench::Millis(t1 - t0),
                bench::Millis(t2 - t1), bench::Millis(t3 - t2), bench::Millis(t4 - t3));
  }
  conn.Close();
  api.call("POST", "/api/disconnect");
  bench::MustExec(admin, "DROP DATABASE " + dbname + " WITH (FORCE)");
}

void benchActivity(const Cluster& cl, int sessions, int rounds) {
  const std::string dbname = fmt::format("limpera_bench_activity_{}", ::getpid());
  auto admin = bench::MustConnect(db::DatabaseManager(cl.params("postgres")).Connect("postgres"));
  bench::MustExec(admin, "DROP DATABASE IF EXISTS " + dbname);
  bench::MustExec(admin, "CREATE DATABASE " + dbname);
  db::DatabaseManager mgr(cl.params(dbname));
  std::vector<db::pg::Conn> open;
  for (int i = 0; i < sessions; ++i) {
    auto c = bench::MustConnect(mgr.Connect(dbname));
    // A mix: most idle, some in an open transaction, a few holding an xid.
    if (i % 10 == 0) bench::MustExec(c, "BEGIN; SELECT 1");
    if (i % 50 == 0) bench::MustExec(c, "SELECT txid_current()");
    open.push_back(std::move(c));
  }

  Api api;
  api.call("POST", "/api/connect", {{"host", cl.host}, {"port", cl.port}, {"user", cl.user}, {"password", cl.password}});
  {
    auto tables = bench::MustConnect(mgr.Connect(dbname));
    bench::MustExec(tables, "CREATE TABLE t (id int)");
  }
  api.call("POST", "/api/select", {{"dbname", dbname}});
  json r = api.call("GET", "/api/activity");
  std::vector<double> times, measure;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    r = api.call("GET", "/api/activity");
    times.push_back(bench::Millis(Clock::now() - t0));
  }
  auto c = bench::MustConnect(mgr.Connect(dbname));
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    (void)mgr.GetActivityLevel(c, dbname);
    measure.push_back(bench::Millis(Clock::now() - t0));
  }
  std::printf("activity sessions=%d total_conns=%d level=%s  GET /api/activity median %.2f ms (of which the measurement on an open connection %.2f ms)\n",
              sessions, r["total_conns"].get<int>(), r["level"].get<std::string>().c_str(), bench::Median(times), bench::Median(measure));
  c.Close();
  open.clear();
  api.call("POST", "/api/disconnect");
  bench::MustExec(admin, "DROP DATABASE " + dbname + " WITH (FORCE)");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {200, 2000};
  if (argc > 1) {
    sizes.clear();
    std::string s = argv[1];
    for (std::size_t at = 0; at <= s.size();) {
      auto comma = s.find(',', at);
      if (comma == std::string::npos) comma = s.size();
      sizes.push_back(std::atoi(s.substr(at, comma - at).c_str()));
      at = comma + 1;
    }
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const int sessions = argc > 3 ? std::atoi(argv[3]) : 200;

  // The settings are read from a private data folder, never the user's.
  auto home = std::filesystem::temp_directory_path() / fmt::format("limpera-bench-{}", ::getpid());
  std::filesystem::create_directories(home);
  ::setenv("LOCALAPPDATA", home.c_str(), 1);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>()));

  Cluster cl;
  for (int n : sizes) benchSelect(cl, n, rounds);
  if (sessions > 0) benchActivity(cl, sessions, rounds);
  std::filesystem::remove_all(home);
  return 0;
}
