// POST /api/select through the in-process handler on a database with N
// candidate tables, measured in the same run beside its floor: the fewest
// statements that give the same rows and figures (the database's size, the
// measuring extension, the database's wraparound ages, every candidate with
// its size, ages and estimate, the tables at their freeze limit), sent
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

// The floor, first statement: the database's size, read once, the schema
// of the measuring extension, the database's ages and the server's limits.
constexpr const char* kFloorDatabase =
    "SELECT d.b, pg_size_pretty(d.b), (SELECT n.nspname FROM pg_extension e JOIN pg_namespace n "
    "ON n.oid = e.extnamespace WHERE e.extname = 'pgstattuple'), age(x.datfrozenxid), mxid_age(x.datminmxid), "
    "current_setting('autovacuum_freeze_max_age')::bigint, current_setting('autovacuum_multixact_freeze_max_age')::bigint "
    "FROM (SELECT pg_database_size(current_database()) b) d, pg_database x WHERE x.datname = current_database()";

// The floor, second statement, one scan of the statistics view: every
// candidate above 1 % dead or 100 dead tuples and every table at its freeze
// limit, with each figure the reply carries and whether the row is a
// candidate; each relation sized once by oid, its pg_class row read once
// (for the ages and the estimate), the column statistics read once per
// table, the estimate made for candidates only. Candidates first, largest
// first; then the other flagged tables, oldest first.
constexpr const char* kFloorCandidates =
    "SELECT s.schemaname, s.relname, s.n_live_tup, s.n_dead_tup, s.ratio, s.size, pg_size_pretty(s.size), "
    "s.last_vacuum, s.last_autovacuum, s.last_analyze, s.last_autoanalyze, s.n_mod, s.n_columns, st.n_stats, "
    "CASE WHEN NOT s.cand OR s.relkind <> 'r' OR s.relpages = 0 OR s.reltuples = 0 OR st.n_cols = 0 THEN NULL "
    "ELSE ROUND( (100 * (1 - (s.reltuples * (23 + 4 + COALESCE(st.sum_width, 0) "
    "+ CASE WHEN st.n_cols > 8 THEN CEIL(st.n_cols / 8.0) ELSE 0 END)) "
    "/ (COALESCE(substring(array_to_string(s.reloptions, ',') from 'fillfactor=(\\d+)')::int, 100) / 100.0 "
    "* current_setting('block_size')::int * s.relpages)))::numeric, 1) END, "
    "s.xid_age, s.mxid_age, s.fmax, s.mfmax, s.cand "
    "FROM (SELECT u.relid, u.schemaname, u.relname, COALESCE(u.n_live_tup, 0) n_live_tup, "
    "COALESCE(u.n_dead_tup, 0) n_dead_tup, ROUND(u.n_dead_tup::numeric / NULLIF(u.n_live_tup + u.n_dead_tup, 0) * 100, 2) "
    "ratio, pg_total_relation_size(u.relid) size, u.last_vacuum, u.last_autovacuum, u.last_analyze, u.last_autoanalyze, "
    "COALESCE(u.n_mod_since_analyze, 0) n_mod, (SELECT count(*) FROM pg_attribute a WHERE a.attrelid = u.relid "
    "AND a.attnum > 0 AND NOT a.attisdropped) n_columns, c.relkind, c.relpages, c.reltuples, c.reloptions, w.*, "
    "COALESCE(k.cand, false) cand "
    "FROM pg_stat_user_tables u LEFT JOIN pg_class c ON c.oid = u.relid "
    "LEFT JOIN pg_class tc ON tc.oid = c.reltoastrelid "
    "CROSS JOIN LATERAL (SELECT "
    "CASE WHEN c.relkind IN ('r', 'm') THEN greatest(age(c.relfrozenxid), age(tc.relfrozenxid))::bigint END xid_age, "
    "CASE WHEN c.relkind IN ('r', 'm') THEN greatest(mxid_age(c.relminmxid), mxid_age(tc.relminmxid))::bigint END mxid_age, "
    "least((SELECT option_value FROM pg_options_to_table(c.reloptions) WHERE option_name = 'autovacuum_freeze_max_age')"
    "::bigint, current_setting('autovacuum_freeze_max_age')::bigint) fmax, "
    "least((SELECT option_value FROM pg_options_to_table(c.reloptions) WHERE option_name = "
    "'autovacuum_multixact_freeze_max_age')::bigint, current_setting('autovacuum_multixact_freeze_max_age')::bigint) "
    "mfmax) w "
    "CROSS JOIN LATERAL (SELECT COALESCE(u.n_dead_tup, 0) > 0 AND (u.n_dead_tup >= 100 "
    "OR u.n_dead_tup::numeric / NULLIF(u.n_live_tup + u.n_dead_tup, 0) >= 0.01) cand) k "
    "WHERE k.cand OR w.xid_age >= w.fmax OR w.mxid_age >= w.mfmax) s "
    "CROSS JOIN LATERAL (SELECT count(DISTINCT attname) n_stats, sum(avg_width) sum_width, count(*) n_cols "
    "FROM pg_stats x WHERE x.schemaname = s.schemaname AND x.tablename = s.relname) st "
    "ORDER BY s.cand DESC, CASE WHEN NOT s.cand THEN s.xid_age END DESC NULLS LAST, s.size DESC";

// Of the seeded tables, how many are at their freeze limit: as many
// candidates (t_1 …) and as many tables without a dead tuple (f_1 …).
int flaggedOf(int n) { return std::max(1, n / 100); }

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
// Besides, flaggedOf(n) of them and as many tables without a dead tuple
// (f_1 …, one transaction each, so each has an age of its own) get the
// lowest freeze limit a table may have, and that many transaction IDs are
// consumed: they are at their limit, and the reply has a wraparound group.
void seed(db::pg::Conn& c, int n) {
  bench::MustExec(c, fmt::format(
              "DO $$ BEGIN FOR i IN 1..{} LOOP "
              "EXECUTE format('CREATE TABLE t_%s (id int primary key, pad text, n numeric)', i); "
              "EXECUTE format('INSERT INTO t_%s SELECT g, repeat(''x'', 30), g FROM generate_series(1, 100) g', i); "
              "EXECUTE format('DELETE FROM t_%s WHERE id <= 10', i); "
              "END LOOP; END $$",
              n));
  bench::MustExec(c, fmt::format(
              "DO $$ BEGIN FOR i IN 1..{} LOOP "
              "EXECUTE format('ALTER TABLE t_%s SET (autovacuum_freeze_max_age = 100000)', i); "
              "EXECUTE format('CREATE TABLE f_%s (id int primary key, pad text) "
              "WITH (autovacuum_freeze_max_age = 100000)', i); "
              "EXECUTE format('INSERT INTO f_%s SELECT g, repeat(''y'', 20) FROM generate_series(1, 50) g', i); "
              "COMMIT; END LOOP; END $$",
              flaggedOf(n)));
  bench::MustExec(c, "DO $$ BEGIN FOR i IN 1..100000 LOOP PERFORM txid_current(); COMMIT; END LOOP; END $$");
  bench::MustExec(c, "ANALYZE");
  bench::MustExec(c, "SELECT pg_stat_force_next_flush()");
}

// The database of n tables, made on first use and kept: the comment on the
// database is written only once the seeding is complete, so an interrupted
// seeding is made again.
std::string seededDatabase(const Cluster& cl, int n) {
  const std::string dbname = fmt::format("limpera_bench_select_{}", n);
  const std::string mark = fmt::format("limpera bench select: {} tables, 10 % dead, analysed, {} of them and {} "
                                       "others at their freeze limit", n, flaggedOf(n), flaggedOf(n));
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
  std::optional<std::int64_t> xidAge, mxidAge, freezeMaxAge, mxidFreezeMaxAge;
  bool operator==(const Figures&) const = default;
};

// The same figures from a row of the reply (its estimate aside).
Figures figuresOf(const json& t) {
  const auto count = [&](const char* key) {
    return t[key].is_null() ? std::nullopt : std::optional<std::int64_t>(t[key].get<std::int64_t>());
  };
  return {t["size_bytes"].get<std::int64_t>(), t["size_pretty"].get<std::string>(), t["n_live_tup"].get<std::int64_t>(),
          t["n_dead_tup"].get<std::int64_t>(), 0, 0, std::nullopt, count("xid_age"), count("mxid_age"),
          count("freeze_max_age"), count("multixact_freeze_max_age")};
}

struct FloorReading {
  std::string dbSizePretty;
  bool extension = false;
  json databaseAges;                      // as the reply's wraparound record names them
  std::map<std::string, Figures> tables;  // the candidates, by qualified name
  std::vector<std::pair<std::string, Figures>> group;  // the other flagged tables, in order
  std::int64_t flagged = 0;               // every table at its limit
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
  const auto count = [](PGresult* r, int row, int col) {
    return PQgetisnull(r, row, col) ? std::nullopt
                                    : std::optional<std::int64_t>(std::strtoll(PQgetvalue(r, row, col), nullptr, 10));
  };
  const auto jsonCount = [](std::optional<std::int64_t> v) { return v ? json(*v) : json(nullptr); };
  out.dbSizePretty = PQgetvalue(results[0], 0, 1);
  out.extension = !PQgetisnull(results[0], 0, 2);
  out.databaseAges = {{"datfrozenxid_age", jsonCount(count(results[0], 0, 3))},
                      {"datminmxid_age", jsonCount(count(results[0], 0, 4))},
                      {"autovacuum_freeze_max_age", jsonCount(count(results[0], 0, 5))},
                      {"autovacuum_multixact_freeze_max_age", jsonCount(count(results[0], 0, 6))}};
  PGresult* r = results[1];
  for (int i = 0; i < PQntuples(r); ++i) {
    auto num = [&](int col) { return std::strtoll(PQgetvalue(r, i, col), nullptr, 10); };
    Figures f{num(5), PQgetvalue(r, i, 6), num(2), num(3), num(12), num(13), std::nullopt,
              count(r, i, 15), count(r, i, 16), count(r, i, 17), count(r, i, 18)};
    if (!PQgetisnull(r, i, 14)) f.bloat = std::max(0.0, std::strtod(PQgetvalue(r, i, 14), nullptr));
    const bool flagged = (f.xidAge && f.freezeMaxAge && *f.xidAge >= *f.freezeMaxAge) ||
                         (f.mxidAge && f.mxidFreezeMaxAge && *f.mxidAge >= *f.mxidFreezeMaxAge);
    out.flagged += flagged;
    std::string q = db::QualifiedName(PQgetvalue(r, i, 0), PQgetvalue(r, i, 1));
    if (*PQgetvalue(r, i, 19) == 't') {
      out.tables[q] = std::move(f);
    } else {
      out.group.emplace_back(std::move(q), std::move(f));
    }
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
      Figures fl = at->second;
      fl.nColumns = fl.nColumnStats = 0;
      fl.bloat.reset();
      same = at->second.bloat == single && fl == figuresOf(t);
    }
    if (!same) ++differ;
  }
  if (low.tables.size() != reply["tables"].size()) ++differ;
  if (low.dbSizePretty != reply["db_size_pretty"].get<std::string>() || low.extension != reply["pgstattuple"].get<bool>()) {
    ++differ;
  }
  // The wraparound record: the database's ages, the count of every flagged
  // table, and the group in its order (ties of age and size in either order).
  const json& wrap = reply["wraparound"];
  int wrapDiffer = 0;
  for (const auto& [key, value] : low.databaseAges.items()) wrapDiffer += wrap[key] != value;
  wrapDiffer += wrap["flagged_tables"] != json(low.flagged);
  const json& group = wrap["tables"];
  if (group.size() != low.group.size()) {
    ++wrapDiffer;
  } else {
    for (std::size_t i = 0; i < low.group.size(); ++i) {
      const auto& [q, fl] = low.group[i];
      const auto same = std::find_if(group.begin(), group.end(), [&](const json& g) { return g["qualified_name"] == q; });
      Figures plain = fl;
      plain.nColumns = plain.nColumnStats = 0;
      wrapDiffer += same == group.end() || figuresOf(*same) != plain ||
                    group[i]["xid_age"] != json(fl.xidAge.value_or(-1)) || group[i]["size_bytes"] != json(fl.sizeBytes);
    }
  }
  differ += wrapDiffer;

  std::printf("select  tables=%-5d candidates=%-5zu  POST /api/select (handler to reply bytes) median %8.2f ms   floor (new connection, 2 statements "
              "in one pipeline) median %8.2f ms   ratio %.2fx (goal <= 1.10x)\n",
              n, reply["tables"].size(), s, f, f > 0 ? s / f : 0.0);
  std::printf("        per table: select %.3f ms, floor %.3f ms; the select's reading alone median %.2f ms (%.2fx the floor)\n",
              s / n, f / n, rd, f > 0 ? rd / f : 0.0);
  std::printf("        figures checked against the floor and the per-table statement: %d (%d with a figure), "
              "database size %s, differing: %d\n",
              checked, withFigure, reply["db_size_pretty"].get<std::string>().c_str(), differ);
  std::printf("        wraparound: datfrozenxid_age %s, flagged_tables %s, group of %zu checked against the floor, "
              "differing: %d\n",
              wrap["datfrozenxid_age"].dump().c_str(), wrap["flagged_tables"].dump().c_str(), group.size(), wrapDiffer);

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
