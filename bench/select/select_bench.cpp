// POST /api/select through the in-process handler on a database with N
// candidate tables, measured in the same run beside its floor: the fewest
// statements that give the same rows and figures (the database's size, the
// measuring extension, every candidate with its size and estimate), sent
// through libpq in one pipeline on a new connection, as a selection must
// use one. Checks that the reply's figures equal the floor's and the
// per-table statement's. Also GET /api/activity with many open sessions.
//
// Needs LIMPERA_PG_HOST, _PORT, _USER and _PASSWORD (a superuser on a
// loopback cluster, as scripts/pg prints). The database of each size is made
// once (limpera_bench_select_N, marked when complete) and reused by later
// runs; the activity database is scratch and dropped again.
//
//   bench_select [tables=200,2000,10000] [rounds=7] [sessions=200]
#include <libpq-fe.h>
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

// The floor, first statement: the database's size, read once, and the
// schema of the measuring extension.
constexpr const char* kFloorDatabase =
    "SELECT d.b, pg_size_pretty(d.b), (SELECT n.nspname FROM pg_extension e JOIN pg_namespace n "
    "ON n.oid = e.extnamespace WHERE e.extname = 'pgstattuple') FROM (SELECT pg_database_size(current_database()) b) d";

// The floor, second statement: every candidate above 1 % dead or 100 dead
// tuples with each figure the reply carries, each relation sized once by
// oid, the column statistics read once per table.
constexpr const char* kFloorCandidates =
    "SELECT s.schemaname, s.relname, s.n_live_tup, s.n_dead_tup, s.ratio, s.size, pg_size_pretty(s.size), "
    "s.last_vacuum, s.last_autovacuum, s.last_analyze, s.last_autoanalyze, s.n_mod, s.n_columns, st.n_stats, "
    "CASE WHEN c.relpages = 0 OR c.reltuples = 0 OR st.n_cols = 0 THEN NULL "
    "ELSE ROUND( (100 * (1 - (c.reltuples * (23 + 4 + COALESCE(st.sum_width, 0) "
    "+ CASE WHEN st.n_cols > 8 THEN CEIL(st.n_cols / 8.0) ELSE 0 END)) "
    "/ (COALESCE(substring(array_to_string(c.reloptions, ',') from 'fillfactor=(\\d+)')::int, 100) / 100.0 "
    "* current_setting('block_size')::int * c.relpages)))::numeric, 1) END "
    "FROM (SELECT relid, schemaname, relname, COALESCE(n_live_tup, 0) n_live_tup, COALESCE(n_dead_tup, 0) n_dead_tup, "
    "ROUND(n_dead_tup::numeric / NULLIF(n_live_tup + n_dead_tup, 0) * 100, 2) ratio, pg_total_relation_size(relid) size, "
    "last_vacuum, last_autovacuum, last_analyze, last_autoanalyze, COALESCE(n_mod_since_analyze, 0) n_mod, "
    "(SELECT count(*) FROM pg_attribute a WHERE a.attrelid = u.relid AND a.attnum > 0 AND NOT a.attisdropped) n_columns "
    "FROM pg_stat_user_tables u WHERE COALESCE(n_dead_tup, 0) > 0 AND (n_dead_tup >= 100 "
    "OR n_dead_tup::numeric / NULLIF(n_live_tup + n_dead_tup, 0) >= 0.01)) s "
    "CROSS JOIN LATERAL (SELECT count(DISTINCT attname) n_stats, sum(avg_width) sum_width, count(*) n_cols "
    "FROM pg_stats x WHERE x.schemaname = s.schemaname AND x.tablename = s.relname) st "
    "LEFT JOIN pg_class c ON c.oid = s.relid AND c.relkind = 'r' "
    "ORDER BY s.size DESC";

struct Cluster {
  std::string host = bench::RequiredEnv("LIMPERA_PG_HOST");
  int port = std::atoi(bench::RequiredEnv("LIMPERA_PG_PORT").c_str());
  std::string user = bench::RequiredEnv("LIMPERA_PG_USER");
  std::string password = bench::RequiredEnv("LIMPERA_PG_PASSWORD");
  db::ConnectionParams params(const std::string& dbname) const { return {host, port, user, password, dbname}; }
};

struct Api {
  std::shared_ptr<session::AppState> state = session::NewAppState(session::StoresIn(platform::DataDir()));
  // The reply, parsed; *handlerMs (when given) gets the time until the
  // handler handed the reply's bytes back, without this parse.
  json call(const std::string& method, const std::string& path, const json& body = json::object(),
            double* handlerMs = nullptr) const {
    http::Request r;
    r.method = method;
    r.path = path;
    r.headers.emplace("Host", "127.0.0.1");
    r.headers.emplace("X-Auth-Token", state->Token());
    if (method == "POST") r.body = body.dump();
    const auto t0 = Clock::now();
    auto res = api::FrontDoor{state}(r);
    if (handlerMs) *handlerMs = bench::Millis(Clock::now() - t0);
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

// The database of n tables, made on first use and kept: the comment on the
// database is written only once the seeding is complete, so an interrupted
// seeding is made again.
std::string seededDatabase(const Cluster& cl, int n) {
  const std::string dbname = fmt::format("limpera_bench_select_{}", n);
  const std::string mark = fmt::format("limpera bench select: {} tables, 10 % dead, analysed", n);
  auto admin = bench::MustConnect(db::DatabaseManager(cl.params("postgres")).Connect("postgres"));
  auto found = bench::MustExec(admin, fmt::format("SELECT shobj_description(oid, 'pg_database') FROM pg_database "
                                                  "WHERE datname = '{}'", dbname));
  if (found.Rows() == 1 && found.Value<std::string>(0, 0).value_or("") == mark) {
    std::printf("select  tables=%-5d reusing database %s\n", n, dbname.c_str());
    return dbname;
  }
  const auto t0 = Clock::now();
  bench::MustExec(admin, "DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)");
  bench::MustExec(admin, "CREATE DATABASE " + dbname);
  {
    auto c = bench::MustConnect(db::DatabaseManager(cl.params(dbname)).Connect(dbname));
    seed(c, n);
  }
  bench::MustExec(admin, fmt::format("COMMENT ON DATABASE {} IS '{}'", dbname, mark));
  std::printf("select  tables=%-5d made database %s in %.1f s (kept for later runs)\n", n, dbname.c_str(),
              bench::Millis(Clock::now() - t0) / 1000.0);
  return dbname;
}

// One candidate's figures as both sides give them.
struct Figures {
  std::int64_t sizeBytes = 0;
  std::string sizePretty;
  std::int64_t live = 0, dead = 0, nColumns = 0, nColumnStats = 0;
  std::optional<double> bloat;
  bool operator==(const Figures&) const = default;
};

struct FloorReading {
  std::string dbSizePretty;
  bool extension = false;
  std::map<std::string, Figures> tables;  // by qualified name
};

[[noreturn]] void failPG(PGconn* c, const char* what) {
  std::fprintf(stderr, "floor: %s: %s\n", what, PQerrorMessage(c));
  std::exit(1);
}

// The floor: a new connection (the same settings as the product's), both
// statements sent in one pipeline, every result received and the session
// closed; *ms is that time. The rows are read into figures afterwards.
FloorReading floor(const db::DatabaseManager& mgr, const std::string& dbname, double* ms) {
  db::pg::ConnectSettings s;
  const auto& p = mgr.Params();
  s.host = p.host;
  s.port = static_cast<std::uint16_t>(p.port);
  s.user = p.user;
  s.password = p.password;
  s.dbname = dbname;
  const std::string conninfo = db::pg::BuildConnInfo(s);
  const auto t0 = Clock::now();
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) failPG(c, "connect");
  if (!PQenterPipelineMode(c)) failPG(c, "pipeline");
  if (!PQsendQueryParams(c, kFloorDatabase, 0, nullptr, nullptr, nullptr, nullptr, 0)) failPG(c, "send");
  if (!PQsendQueryParams(c, kFloorCandidates, 0, nullptr, nullptr, nullptr, nullptr, 0)) failPG(c, "send");
  if (!PQpipelineSync(c)) failPG(c, "sync");
  PGresult* results[2] = {nullptr, nullptr};
  for (auto& r : results) {
    r = PQgetResult(c);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) failPG(c, "statement");
    PQclear(PQgetResult(c));  // the end of this statement's results
  }
  PGresult* sync = PQgetResult(c);
  if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) failPG(c, "sync result");
  PQclear(sync);
  PQfinish(c);
  *ms = bench::Millis(Clock::now() - t0);

  FloorReading out;
  out.dbSizePretty = PQgetvalue(results[0], 0, 1);
  out.extension = !PQgetisnull(results[0], 0, 2);
  PGresult* r = results[1];
  for (int i = 0; i < PQntuples(r); ++i) {
    auto num = [&](int col) { return std::strtoll(PQgetvalue(r, i, col), nullptr, 10); };
    Figures f{num(5), PQgetvalue(r, i, 6), num(2), num(3), num(12), num(13), std::nullopt};
    if (!PQgetisnull(r, i, 14)) f.bloat = std::max(0.0, std::strtod(PQgetvalue(r, i, 14), nullptr));
    out.tables[db::QualifiedName(PQgetvalue(r, i, 0), PQgetvalue(r, i, 1))] = std::move(f);
  }
  PQclear(results[0]);
  PQclear(results[1]);
  return out;
}

void benchSelect(const Cluster& cl, int n, int rounds) {
  const std::string dbname = seededDatabase(cl, n);
  db::DatabaseManager mgr(cl.params(dbname));

  Api api;
  api.call("POST", "/api/connect", {{"host", cl.host}, {"port", cl.port}, {"user", cl.user}, {"password", cl.password}});
  const json body = {{"dbname", dbname}, {"threshold", 1}, {"min_dead", 100}};

  // Warm the server's shared buffers once for both, then alternate; each
  // side opens a new session every time, whose caches start empty.
  json reply = api.call("POST", "/api/select", body);
  double floorMs = 0;
  FloorReading low = floor(mgr, dbname, &floorMs);
  // A third side, in the same turns: what the select reads (connect, its two
  // statements, close) without making the reply.
  std::vector<double> sel, flo, reads;
  for (int r = 0; r < rounds; ++r) {
    double handler = 0;
    reply = api.call("POST", "/api/select", body, &handler);
    low = floor(mgr, dbname, &floorMs);
    const auto t0 = Clock::now();
    {
      auto c = bench::MustConnect(mgr.Connect(dbname));
      if (!mgr.ReadCandidates(c, dbname, "pgstattuple", 0.01, 100)) std::exit(1);
    }
    reads.push_back(bench::Millis(Clock::now() - t0));
    sel.push_back(handler);
    flo.push_back(floorMs);
  }
  const double s = bench::Median(sel), f = bench::Median(flo), rd = bench::Median(reads);

  // The figures: reply == floor == per-table statement.
  auto conn = bench::MustConnect(mgr.Connect(dbname));
  int checked = 0, withFigure = 0, differ = 0;
  for (const auto& t : reply["tables"]) {
    const std::string q = t["qualified_name"];
    const json& e = reply["estimates"][q];
    const auto single = mgr.GetTableBloatEstimate(conn, t["schema"].get<std::string>(), t["name"].get<std::string>());
    const json want = single ? json(*single) : json(nullptr);
    ++checked;
    if (single) ++withFigure;
    const auto at = low.tables.find(q);
    bool same = e["bloat_pct"] == want && at != low.tables.end();
    if (same) {
      const Figures& fl = at->second;
      same = fl.bloat == single && fl.sizeBytes == t["size_bytes"].get<std::int64_t>() &&
             fl.sizePretty == t["size_pretty"].get<std::string>() && fl.live == t["n_live_tup"].get<std::int64_t>() &&
             fl.dead == t["n_dead_tup"].get<std::int64_t>();
    }
    if (!same) ++differ;
  }
  if (low.tables.size() != reply["tables"].size()) ++differ;
  if (low.dbSizePretty != reply["db_size_pretty"].get<std::string>() || low.extension != reply["pgstattuple"].get<bool>()) {
    ++differ;
  }

  std::printf("select  tables=%-5d candidates=%-5zu  POST /api/select (handler to reply bytes) median %8.2f ms   floor (new connection, 2 statements "
              "in one pipeline) median %8.2f ms   ratio %.2fx (goal <= 1.10x)\n",
              n, reply["tables"].size(), s, f, f > 0 ? s / f : 0.0);
  std::printf("        per table: select %.3f ms, floor %.3f ms; the select's reading alone median %.2f ms (%.2fx the floor)\n",
              s / n, f / n, rd, f > 0 ? rd / f : 0.0);
  std::printf("        figures checked against the floor and the per-table statement: %d (%d with a figure), "
              "database size %s, differing: %d\n",
              checked, withFigure, reply["db_size_pretty"].get<std::string>().c_str(), differ);

  // Where the time of one selection goes, step by step on a new connection.
  {
    auto t0 = Clock::now();
    auto c = bench::MustConnect(mgr.Connect(dbname));
    auto t1 = Clock::now();
    bench::MustExec(c, kFloorDatabase);
    auto t2 = Clock::now();
    bench::MustExec(c, kFloorCandidates);
    auto t3 = Clock::now();
    std::printf("        steps of the floor: connect %.2f ms, database size %.2f ms, candidates %.2f ms\n",
                bench::Millis(t1 - t0), bench::Millis(t2 - t1), bench::Millis(t3 - t2));
  }
  conn.Close();
  api.call("POST", "/api/disconnect");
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
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known, also into a file
  std::vector<int> sizes = {200, 2000, 10000};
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
