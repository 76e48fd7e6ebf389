// POST /api/select through the in-process handler on a database with N
// candidate tables, measured in the same run beside its floor: the
// selection's own statements (the database's size, the measuring extension,
// the database's ages and what its counters know; every candidate with its
// size, ages and the estimate's inputs, the tables at their freeze limit;
// their indexes; what holds back the xmin horizon) sent through libpq in
// one pipeline on a new connection, as a selection must use one, the
// figures then worked out by the same model. Checks that the reply's
// figures equal the floor's and the per-table statement's (a run's). Also
// GET /api/activity with many open sessions.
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
#include "db/candidate_rule.h"
#include "db/candidates_sql.h"
#include "db/database_manager.h"
#include "db/horizon_sql.h"
#include "db/pg_fields.h"
#include "db/run_figures.h"
#include "db/table_estimate.h"
#include "api/front_door.h"
#include "platform/data_dir.h"

using namespace limpera;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// The floor's statements: the selection's own, the indexes of every user
// table instead of the candidates' (which the pipeline cannot know yet).
constexpr const char* kFloorIndexes = R"SQL(
SELECT i.indrelid::bigint AS relid, i.indexrelid::bigint AS indexrelid, am.amname::text AS am_name,
       i.indisunique AS is_unique, i.indisvalid AS is_valid, i.indnatts::int AS n_attributes,
       i.indnkeyatts::int AS n_key_attributes, i.indkey::int2[] AS attnums, (i.indpred IS NOT NULL) AS is_partial,
       ic.reltuples::float8 AS reltuples, ic.relpages::bigint AS relpages,
       CASE WHEN ic.reloptions IS NULL THEN 90
            ELSE COALESCE((SELECT o.option_value FROM pg_catalog.pg_options_to_table(ic.reloptions) o
                           WHERE o.option_name = 'fillfactor')::int, 90) END AS fillfactor,
       CASE WHEN ic.reloptions IS NULL THEN true
            ELSE COALESCE((SELECT o.option_value FROM pg_catalog.pg_options_to_table(ic.reloptions) o
                           WHERE o.option_name = 'deduplicate_items')::bool, true) END AS deduplicate_items,
       NOT i.indisunique AND NOT EXISTS (
         SELECT 1 FROM pg_catalog.generate_series(0, i.indnkeyatts - 1) k
         JOIN pg_catalog.pg_opclass oc ON oc.oid = i.indclass[k]
         LEFT JOIN pg_catalog.pg_amproc p ON p.amprocfamily = oc.opcfamily AND p.amproclefttype = oc.opcintype
          AND p.amprocrighttype = oc.opcintype AND p.amprocnum = 4
         LEFT JOIN pg_catalog.pg_collation co ON co.oid = i.indcollation[k]
         WHERE p.amproc IS NULL OR p.amproc::text NOT IN ('btequalimage', 'btvarstrequalimage')
            OR (p.amproc::text = 'btvarstrequalimage' AND co.collisdeterministic IS NOT TRUE)) AS equal_image
FROM pg_catalog.pg_index i
JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid
JOIN pg_catalog.pg_am am ON am.oid = ic.relam
WHERE i.indrelid IN (SELECT relid FROM pg_catalog.pg_stat_user_tables) AND ic.relpages > 2
ORDER BY i.indrelid, i.indexrelid
)SQL";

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
  std::int64_t live = 0, dead = 0;
  std::optional<double> bloat;
  std::int64_t recoverable = 0;
  std::optional<std::int64_t> xidAge, mxidAge, freezeMaxAge, mxidFreezeMaxAge;
  bool operator==(const Figures&) const = default;
};

// The same figures from a row of the reply and its estimate record (none
// for the wraparound group).
Figures figuresOf(const json& t, const json& estimate = nullptr) {
  const auto count = [&](const char* key) {
    return t[key].is_null() ? std::nullopt : std::optional<std::int64_t>(t[key].get<std::int64_t>());
  };
  Figures f{t["size_bytes"].get<std::int64_t>(), t["size_pretty"].get<std::string>(), t["n_live_tup"].get<std::int64_t>(),
            t["n_dead_tup"].get<std::int64_t>(), std::nullopt, 0, count("xid_age"), count("mxid_age"),
            count("freeze_max_age"), count("multixact_freeze_max_age")};
  if (estimate.is_object()) {
    if (estimate["bloat_pct"].is_number()) f.bloat = estimate["bloat_pct"].get<double>();
    f.recoverable = estimate["recoverable_bytes"].get<std::int64_t>();
  }
  return f;
}

struct FloorReading {
  std::string dbSizePretty;
  bool extension = false;
  json databaseAges;                      // as the reply's wraparound record names them
  std::map<std::string, Figures> tables;  // the candidates, by qualified name
  std::vector<std::pair<std::string, Figures>> group;  // the other flagged tables, in order
  std::int64_t flagged = 0;               // every table at its limit
  std::size_t holders = 0;                // what holds back the xmin horizon
};

[[noreturn]] void failPG(PGconn* c, const char* what) {
  std::fprintf(stderr, "floor: %s: %s\n", what, PQerrorMessage(c));
  std::exit(1);
}

// The floor: a new connection (the same settings as the product's), the
// four statements sent in one pipeline, every result received and the
// session closed; *ms is that time. The rows are read into figures
// afterwards, with the product's readers and model.
FloorReading floor(const db::DatabaseManager& mgr, const std::string& dbname, double* ms) {
  db::pg::ConnectSettings s;
  const auto& p = mgr.Params();
  s.host = p.host;
  s.port = static_cast<std::uint16_t>(p.port);
  s.user = p.user;
  s.password = p.password;
  s.dbname = dbname;
  const std::string conninfo = db::pg::BuildConnInfo(s);
  const std::string minDead = "100", threshold = "0.01", every = "false", probe = std::to_string(db::kFreeSpaceMinBytes);
  const std::string minAge = std::to_string(db::kHorizonMinAge.count());
  const char* dbParams[] = {dbname.c_str(), "pgstattuple"};
  const Oid dbTypes[] = {25, 25};
  const char* candParams[] = {minDead.c_str(), threshold.c_str(), every.c_str(), probe.c_str()};
  const Oid candTypes[] = {20, 701, 25, 20};
  const char* horizonParams[] = {minAge.c_str()};
  const Oid horizonTypes[] = {701};
  const auto t0 = Clock::now();
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) failPG(c, "connect");
  if (!PQenterPipelineMode(c)) failPG(c, "pipeline");
  if (!PQsendQueryParams(c, db::sql::kSelectionDatabase, 2, dbTypes, dbParams, nullptr, nullptr, 0) ||
      !PQsendQueryParams(c, db::sql::kCandidates, 4, candTypes, candParams, nullptr, nullptr, 0) ||
      !PQsendQueryParams(c, kFloorIndexes, 0, nullptr, nullptr, nullptr, nullptr, 0) ||
      !PQsendQueryParams(c, db::sql::kHorizon, 1, horizonTypes, horizonParams, nullptr, nullptr, 0)) {
    failPG(c, "send");
  }
  if (!PQpipelineSync(c)) failPG(c, "sync");
  db::pg::Result results[4];
  for (auto& r : results) {
    r = db::pg::Result(PQgetResult(c));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) failPG(c, "statement");
    PQclear(PQgetResult(c));  // the end of this statement's results
  }
  PGresult* sync = PQgetResult(c);
  if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) failPG(c, "sync result");
  PQclear(sync);
  const int version = PQserverVersion(c);
  PQfinish(c);
  *ms = bench::Millis(Clock::now() - t0);

  FloorReading out;
  const auto jsonCount = [](std::optional<std::int64_t> v) { return v ? json(*v) : json(nullptr); };
  using OptInt = std::optional<std::int64_t>;
  const db::pg::Fields database(results[0]);
  auto d = database.Row(0);
  out.dbSizePretty = d.Get<std::string>("database_size_pretty");
  out.extension = d.Get<std::optional<std::string>>("extension_schema").has_value();
  out.databaseAges = {{"datfrozenxid_age", jsonCount(d.Get<OptInt>("datfrozenxid_age"))},
                      {"datminmxid_age", jsonCount(d.Get<OptInt>("datminmxid_age"))},
                      {"autovacuum_freeze_max_age", jsonCount(d.Get<OptInt>("autovacuum_freeze_max_age"))},
                      {"autovacuum_multixact_freeze_max_age",
                       jsonCount(d.Get<OptInt>("autovacuum_multixact_freeze_max_age"))}};
  auto indexes = db::ReadIndexShapes(results[2]);
  if (!indexes || d.Failure()) {
    std::fprintf(stderr, "floor: unreadable rows: %s\n",
                 (!indexes ? indexes.error() : *d.Failure()).message.c_str());
    std::exit(1);
  }
  const db::pg::Fields rows(results[1]);
  for (int i = 0; i < rows.Rows(); ++i) {
    auto f = rows.Row(i);
    Figures fig{f.Get<std::int64_t>("size_bytes"), f.Get<std::string>("size_pretty"), f.Get<std::int64_t>("n_live_tup"),
                f.Get<std::int64_t>("n_dead_tup"), std::nullopt, 0, f.Get<OptInt>("xid_age"), f.Get<OptInt>("mxid_age"),
                f.Get<OptInt>("freeze_max_age"), f.Get<OptInt>("mxid_freeze_max_age")};
    const bool byDead = f.Get<bool>("by_dead_tuples");
    std::string q = db::QualifiedName(f.Get<std::string>("schemaname"), f.Get<std::string>("relname"));
    bool byFreeSpace = false;
    if (f.Get<std::optional<std::string>>("relkind") == "r") {
      auto shape = db::ReadTableShape(f);
      if (!shape) {
        std::fprintf(stderr, "floor: %s\n", shape.error().message.c_str());
        std::exit(1);
      }
      const auto from = std::lower_bound(indexes->begin(), indexes->end(), shape->relid,
                                         [](const db::IndexShapeRow& x, std::int64_t id) { return x.relid < id; });
      auto to = from;
      while (to != indexes->end() && to->relid == shape->relid) ++to;
      const auto e = db::EstimateTable(*shape, std::span<const db::IndexShapeRow>(from, to), version);
      fig.bloat = e.bloatPct;
      fig.recoverable = e.bloatPct ? e.TotalBytes() : 0;
      byFreeSpace = e.bloatPct && db::PassesFreeSpaceRule(e.TotalBytes(), fig.sizeBytes, 0.01, db::Confidence::Good);
    }
    const bool flagged = (fig.xidAge && fig.freezeMaxAge && *fig.xidAge >= *fig.freezeMaxAge) ||
                         (fig.mxidAge && fig.mxidFreezeMaxAge && *fig.mxidAge >= *fig.mxidFreezeMaxAge);
    out.flagged += flagged;
    if (byDead || byFreeSpace) {
      out.tables[q] = std::move(fig);
    } else if (flagged) {
      fig.bloat.reset();
      fig.recoverable = 0;
      out.group.emplace_back(std::move(q), std::move(fig));
    }
  }
  // The group oldest first, by size within one age (the rows came largest first).
  std::stable_sort(out.group.begin(), out.group.end(), [](const auto& a, const auto& b) {
    return a.second.xidAge.has_value() && (!b.second.xidAge.has_value() || *a.second.xidAge > *b.second.xidAge);
  });
  const db::pg::Fields horizon(results[3]);
  for (int i = 0; i < horizon.Rows(); ++i) out.holders += horizon.Row(i).Get<std::optional<std::string>>("kind").has_value();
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

  // The figures: reply == floor, and the heap's figure == a run's statement for the table.
  auto conn = bench::MustConnect(mgr.Connect(dbname));
  int checked = 0, withFigure = 0, differ = 0;
  for (const auto& t : reply["tables"]) {
    const std::string q = t["qualified_name"];
    const Figures got = figuresOf(t, reply["estimates"][q]);
    const auto single = db::TableBloatEstimate(conn, t["schema"].get<std::string>(), t["name"].get<std::string>());
    ++checked;
    if (single) ++withFigure;
    const auto at = low.tables.find(q);
    if (at == low.tables.end() || !(at->second == got) || got.bloat != single) ++differ;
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
      wrapDiffer += same == group.end() || !(figuresOf(*same) == fl) ||
                    group[i]["xid_age"] != json(fl.xidAge.value_or(-1)) || group[i]["size_bytes"] != json(fl.sizeBytes);
    }
  }
  differ += wrapDiffer;

  std::printf("select  tables=%-5d candidates=%-5zu  POST /api/select (handler to reply bytes) median %8.2f ms   floor (new connection, 4 statements "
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

  std::printf("        horizon: %zu holder(s) in the reply, %zu in the floor\n", reply["horizon"]["holders"].size(),
              low.holders);

  // Where the time of one selection goes, step by step on a new connection.
  {
    auto t0 = Clock::now();
    auto c = bench::MustConnect(mgr.Connect(dbname));
    auto t1 = Clock::now();
    if (!c.Exec(db::sql::kSelectionDatabase, db::pg::Params(dbname, "pgstattuple"))) std::exit(1);
    auto t2 = Clock::now();
    db::pg::Params cand;
    cand.Add(std::int64_t{100}).Add(0.01).Add("false").Add(std::int64_t{db::kFreeSpaceMinBytes});
    if (!c.Exec(db::sql::kCandidates, cand)) std::exit(1);
    auto t3 = Clock::now();
    bench::MustExec(c, kFloorIndexes);
    auto t4 = Clock::now();
    if (!c.Exec(db::sql::kHorizon, db::pg::Params(static_cast<double>(db::kHorizonMinAge.count())))) std::exit(1);
    auto t5 = Clock::now();
    std::printf("        steps of the floor: connect %.2f ms, database %.2f ms, candidates %.2f ms, indexes %.2f ms, "
                "horizon %.2f ms\n",
                bench::Millis(t1 - t0), bench::Millis(t2 - t1), bench::Millis(t3 - t2), bench::Millis(t4 - t3),
                bench::Millis(t5 - t4));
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
