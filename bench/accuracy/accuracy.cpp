// How close the diagnosis' estimate of recoverable space comes to what a
// VACUUM FULL really gives back, table by table, on tables of known shape,
// beside the peers: pgstattuple's free space plus dead rows (heap and
// TOAST), and check_postgres --action=bloat when it is installed.
//
// Seeds a fresh database (limpera_bench_accuracy, dropped and made again)
// with tables of 20–60 MB and 100 one-page tables, reads the estimates as
// a selection does (threshold 0: every table), measures each table with
// pgstattuple, runs check_postgres once, then rewrites every table with
// VACUUM FULL and takes the size it lost as the truth.
//
// Needs LIMPERA_PG_HOST, _PORT, _USER and _PASSWORD (a superuser on a
// loopback cluster, as scripts/pg prints) and the pgstattuple extension
// (PostgreSQL's contrib). bench/accuracy/setup installs check_postgres.
//
//   bench_accuracy [scale=1.0]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "bench_pg.h"
#include "db/database_manager.h"

using namespace limpera;

namespace {

constexpr const char* kDatabase = "limpera_bench_accuracy";
constexpr int kOnePageTables = 100;

// What a shape's figures are held to.
enum class Kind {
  Fresh,    // statistics analysed after the last change
  Compact,  // nothing to give back: judged against its size
  Stale,    // changed since the last ANALYZE, or counters behind
  OnePage,  // one page: nothing to give back
};

const char* kindText(Kind k) {
  switch (k) {
    case Kind::Compact: return "compact";
    case Kind::Stale: return "stale";
    case Kind::OnePage: return "one-page";
    case Kind::Fresh: break;
  }
  return "fresh";
}

struct Shape {
  const char* name;
  Kind kind;
  const char* what;
  // {t}: the table; {n}: the row count (scaled).
  const char* seed;
  int rows;
};

const Shape kShapes[] = {
    {"compact", Kind::Compact, "no dead row, freshly loaded and analysed",
     "CREATE TABLE {t} (id int, a int, b text); "
     "INSERT INTO {t} SELECT g, g % 1000, md5(g::text) FROM generate_series(1, {n}) g; "
     "ALTER TABLE {t} ADD PRIMARY KEY (id); ANALYZE {t}",
     300000},
    {"padded", Kind::Compact, "bool, int8, bool, int8, …: alignment padding only",
     "CREATE TABLE {t} (a bool, b int8, c bool, d int8, e bool, f int8, g bool, h int8); "
     "INSERT INTO {t} SELECT g % 2 = 0, g, g % 3 = 0, g, g % 5 = 0, g, g % 7 = 0, g FROM generate_series(1, {n}) g; "
     "ANALYZE {t}",
     400000},
    {"null_heavy", Kind::Fresh, "7 columns, ~70 % NULL, 30 % deleted, analysed",
     "CREATE TABLE {t} (id int, a text, b int8, c text, d int8, e text, f timestamptz); "
     "INSERT INTO {t} SELECT g, CASE WHEN g % 10 < 3 THEN md5(g::text) END, CASE WHEN g % 10 < 2 THEN g END, "
     "CASE WHEN g % 7 < 2 THEN repeat('c', 40) END, CASE WHEN g % 3 = 0 THEN g END, "
     "CASE WHEN g % 10 = 0 THEN md5(g::text) || md5(g::text) END, CASE WHEN g % 4 = 0 THEN now() END "
     "FROM generate_series(1, {n}) g; "
     "DELETE FROM {t} WHERE id % 10 IN (1, 4, 7); ANALYZE {t}",
     500000},
    {"wide", Kind::Fresh, "13 columns of text, 50 % deleted, analysed",
     "CREATE TABLE {t} (id int, c1 text, c2 text, c3 text, c4 text, c5 text, c6 text, c7 text, c8 text, c9 text, "
     "c10 text, c11 text, c12 text); "
     "INSERT INTO {t} SELECT g, md5(g::text), md5((g+1)::text), md5((g+2)::text), md5((g+3)::text), "
     "md5((g+4)::text), md5((g+5)::text), md5((g+6)::text), md5((g+7)::text), md5((g+8)::text), md5((g+9)::text), "
     "md5((g+10)::text), md5((g+11)::text) FROM generate_series(1, {n}) g; "
     "DELETE FROM {t} WHERE id % 2 = 0; ANALYZE {t}",
     100000},
    {"narrow", Kind::Fresh, "two int columns, 50 % deleted, analysed",
     "CREATE TABLE {t} (id int, v int); INSERT INTO {t} SELECT g, g FROM generate_series(1, {n}) g; "
     "DELETE FROM {t} WHERE id % 2 = 0; ANALYZE {t}",
     1500000},
    {"fillfactor70", Kind::Fresh, "fill factor 70, 40 % deleted, analysed",
     "CREATE TABLE {t} (id int, v text) WITH (fillfactor = 70); "
     "INSERT INTO {t} SELECT g, md5(g::text) FROM generate_series(1, {n}) g; "
     "DELETE FROM {t} WHERE id % 5 IN (1, 3); ANALYZE {t}",
     300000},
    {"toast_heavy", Kind::Fresh, "4 kB values stored out of line, 50 % deleted, analysed",
     "CREATE TABLE {t} (id int, payload text); ALTER TABLE {t} ALTER payload SET STORAGE EXTERNAL; "
     "INSERT INTO {t} SELECT g, (SELECT string_agg(md5(g::text || '.' || k), '') FROM generate_series(1, 128) k) "
     "FROM generate_series(1, {n}) g; "
     "DELETE FROM {t} WHERE id % 2 = 0; ANALYZE {t}",
     6000},
    {"indexed", Kind::Fresh, "four indexes (one of 100 values), 50 % deleted, analysed",
     "CREATE TABLE {t} (id int PRIMARY KEY, grp int, code text, ts timestamptz); "
     "INSERT INTO {t} SELECT g, g % 100, md5(g::text), now() - g * interval '1 second' FROM generate_series(1, {n}) g; "
     "CREATE INDEX ON {t} (grp); CREATE INDEX ON {t} (code); CREATE INDEX ON {t} (ts); "
     "DELETE FROM {t} WHERE id % 2 = 0; ANALYZE {t}",
     200000},
    {"mostly_dead", Kind::Fresh, "70 % deleted, analysed",
     "CREATE TABLE {t} (id int, v text, w int8); "
     "INSERT INTO {t} SELECT g, md5(g::text), g FROM generate_series(1, {n}) g; "
     "DELETE FROM {t} WHERE id % 10 < 7; ANALYZE {t}",
     350000},
    {"free_after_vacuum", Kind::Fresh, "40 % deleted, then a plain VACUUM: no dead tuple left",
     "CREATE TABLE {t} (id int, v text); INSERT INTO {t} SELECT g, md5(g::text) FROM generate_series(1, {n}) g; "
     "ANALYZE {t}; DELETE FROM {t} WHERE id % 5 IN (0, 2); VACUUM ANALYZE {t}",
     350000},
    {"varied_widths", Kind::Fresh, "text of 10–300 bytes, 50 % deleted, analysed",
     "CREATE TABLE {t} (id int, v text); "
     "INSERT INTO {t} SELECT g, left(repeat(md5(g::text), 10), 10 + (g * 7919) % 291) FROM generate_series(1, {n}) g; "
     "DELETE FROM {t} WHERE id % 2 = 0; ANALYZE {t}",
     250000},
    {"updated_vacuumed", Kind::Fresh, "every row updated on an indexed column, then a plain VACUUM",
     "CREATE TABLE {t} (id int PRIMARY KEY, v int, pad text); CREATE INDEX ON {t} (v); "
     "INSERT INTO {t} SELECT g, g, md5(g::text) FROM generate_series(1, {n}) g; "
     "UPDATE {t} SET v = v + 1; VACUUM ANALYZE {t}",
     200000},
    {"toast_vacuumed", Kind::Fresh, "3 kB values out of line, 50 % deleted, then a plain VACUUM",
     "CREATE TABLE {t} (id int, payload text); ALTER TABLE {t} ALTER payload SET STORAGE EXTERNAL; "
     "INSERT INTO {t} SELECT g, (SELECT string_agg(md5(g::text || '.' || k), '') FROM generate_series(1, 96) k) "
     "FROM generate_series(1, {n}) g; "
     "DELETE FROM {t} WHERE id % 2 = 0; VACUUM ANALYZE {t}",
     8000},
    {"stale_delete", Kind::Stale, "analysed, then 60 % deleted without ANALYZE",
     "CREATE TABLE {t} (id int, v text); INSERT INTO {t} SELECT g, md5(g::text) FROM generate_series(1, {n}) g; "
     "ANALYZE {t}; DELETE FROM {t} WHERE id % 5 < 3",
     350000},
    {"stale_rewritten", Kind::Stale, "VACUUM FULL, then half the rows updated, not analysed",
     "CREATE TABLE {t} (id int, v text); INSERT INTO {t} SELECT g, md5(g::text) FROM generate_series(1, {n}) g; "
     "ANALYZE {t}; VACUUM FULL {t}; UPDATE {t} SET v = md5(v) WHERE id % 2 = 0",
     300000},
};

std::string seedOf(const Shape& s, const std::string& table, double scale) {
  const int rows = std::max(1, static_cast<int>(s.rows * scale));
  return fmt::format(fmt::runtime(s.seed), fmt::arg("t", table), fmt::arg("n", rows));
}

// One table's figures.
struct Row {
  std::string table{};
  Kind kind = Kind::Fresh;
  std::int64_t sizeBefore = 0;
  std::int64_t trueFreed = 0;
  std::optional<std::int64_t> limpera{};    // absent: no estimate
  std::int64_t heapPart = 0, toastPart = 0, indexPart = 0;
  std::string confidence{};
  std::int64_t pgstattuple = 0;             // free + dead, heap and TOAST
  std::optional<std::int64_t> checkPostgres{};
};

// check_postgres --action=bloat over the database: wasted bytes per table
// and per index, as it prints them ("table public.t … wasted size:N",
// "index t_pkey … wasted bytes:N").
std::map<std::string, std::int64_t> checkPostgres(const db::ConnectionParams& p, bool* ran) {
  std::map<std::string, std::int64_t> out;
  *ran = false;
  const auto quote = [](const std::string& v) {
    std::string q = "'";
    for (char c : v) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const std::string cmd = fmt::format(
      "PGPASSWORD={} check_postgres --action=bloat --host={} --port={} --dbuser={} --db={} "
      "--warning=0 --critical=0 --perflimit=0 2>/dev/null",
      quote(p.password), quote(p.host), p.port, quote(p.user), quote(kDatabase));
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  if (::pclose(f) == -1 || text.find("POSTGRES_BLOAT") == std::string::npos) return out;
  *ran = true;
  const std::string body = text.substr(0, text.find(" | "));
  for (std::size_t at = 0; (at = body.find("(db ", at)) != std::string::npos; ++at) {
    const auto end = body.find(" * ", at);
    const std::string item = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (const char* kind : {") table ", ") index "}) {
      const auto k = item.find(kind);
      if (k == std::string::npos) continue;
      const auto nameAt = k + std::string(kind).size();
      const std::string name = item.substr(nameAt, item.find(' ', nameAt) - nameAt);
      const auto w = item.find("wasted ");
      if (w == std::string::npos) continue;
      const auto colon = item.find(':', w);
      out[name] = std::strtoll(item.c_str() + colon + 1, nullptr, 10);
    }
  }
  return out;
}

std::string mib(double bytes) { return fmt::format("{:.2f}", bytes / (1024.0 * 1024.0)); }
std::string mib(std::int64_t bytes) { return mib(static_cast<double>(bytes)); }

// The estimate's error, percent of the truth; absent when the truth is too
// small for a share of it to mean anything (under 1 % of the size).
std::optional<double> errOfTruth(std::int64_t est, const Row& r) {
  if (r.trueFreed < r.sizeBefore / 100 || r.trueFreed <= 0) return std::nullopt;
  return 100.0 * static_cast<double>(est - r.trueFreed) / static_cast<double>(r.trueFreed);
}
double errOfSize(std::int64_t est, const Row& r) {
  return r.sizeBefore > 0 ? 100.0 * static_cast<double>(est - r.trueFreed) / static_cast<double>(r.sizeBefore) : 0;
}
std::string pct(std::optional<double> v) { return v ? fmt::format("{:+.1f}%", *v) : std::string("—"); }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>()));
  const auto admin = bench::ClusterParams("postgres");
  {
    auto c = bench::MustConnect(db::DatabaseManager(admin).Connect("postgres"));
    bench::MustExec(c, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", kDatabase));
    bench::MustExec(c, fmt::format("CREATE DATABASE {}", kDatabase));
  }
  const auto params = bench::ClusterParams(kDatabase);
  db::DatabaseManager mgr(params);
  auto c = bench::MustConnect(mgr.Connect(kDatabase));
  bench::MustExec(c, "CREATE EXTENSION pgstattuple");

  std::vector<Row> rows;
  for (const auto& s : kShapes) {
    const std::string t = fmt::format("acc_{}", s.name);
    // One statement at a time: VACUUM takes no transaction block. Each
    // statement's counts reach the statistics before the next statement
    // (an ANALYZE right after a load would otherwise be followed by the
    // load's own counts, counted on top of it).
    const std::string seed = seedOf(s, t, scale);
    for (std::size_t at = 0; at < seed.size();) {
      const auto semi = std::min(seed.find("; ", at), seed.size());
      bench::MustExec(c, seed.substr(at, semi - at));
      bench::MustExec(c, "SELECT pg_stat_force_next_flush()");
      at = semi + 2;
    }
    rows.push_back(Row{.table = "public." + t, .kind = s.kind});
  }
  for (int i = 1; i <= kOnePageTables; ++i) {
    const std::string t = fmt::format("acc_page_{}", i);
    bench::MustExec(c, fmt::format("CREATE TABLE {0} (id int, v text); "
                                   "INSERT INTO {0} SELECT g, md5(g::text) FROM generate_series(1, 40) g; "
                                   "DELETE FROM {0} WHERE id % 8 = 0; ANALYZE {0}",
                                   t));
    rows.push_back(Row{.table = "public." + t, .kind = Kind::OnePage});
  }
  bench::MustExec(c, "SELECT pg_stat_force_next_flush()");
  c.Close();

  // The estimates as a selection reads them, on a new session.
  std::map<std::string, db::EstimatedPotential> estimates;
  {
    auto fresh = bench::MustConnect(mgr.Connect(kDatabase));
    auto reading = mgr.ReadCandidates(fresh, kDatabase, "pgstattuple", 0, 0);
    if (!reading) {
      std::fprintf(stderr, "reading: %s\n", reading.error().message.c_str());
      return 1;
    }
    for (auto& e : reading->estimates) estimates[e.table.schema + "." + e.table.name] = e;
  }

  bool cpRan = false;
  const auto cp = checkPostgres(params, &cpRan);
  c = bench::MustConnect(mgr.Connect(kDatabase));
  for (auto& r : rows) {
    const auto sizes = bench::MustExec(
        c, fmt::format("SELECT pg_total_relation_size('{0}'), "
                       "(SELECT free_space + dead_tuple_len FROM pgstattuple('{0}'::regclass)), "
                       "COALESCE((SELECT free_space + dead_tuple_len FROM pgstattuple(NULLIF("
                       "(SELECT reltoastrelid FROM pg_class WHERE oid = '{0}'::regclass), 0))), 0), "
                       "(SELECT string_agg(indexrelid::regclass::text, ',') FROM pg_index WHERE indrelid = '{0}'::regclass)",
                       r.table));
    r.sizeBefore = sizes.Value<std::int64_t>(0, 0).value_or(0);
    r.pgstattuple = sizes.Value<std::int64_t>(0, 1).value_or(0) + sizes.Value<std::int64_t>(0, 2).value_or(0);
    if (auto it = estimates.find(r.table); it != estimates.end() && it->second.bloatPct) {
      r.limpera = it->second.recoverableBytes;
      r.heapPart = it->second.recoverableHeapBytes;
      r.toastPart = it->second.recoverableToastBytes;
      r.indexPart = it->second.recoverableIndexBytes;
      r.confidence = db::ConfidenceText(it->second.table.confidence.level);
    }
    if (cpRan) {
      std::int64_t sum = 0;
      if (auto it = cp.find(r.table); it != cp.end()) sum += it->second;
      const std::string indexes = sizes.Get<std::string>(0, 3).value_or(std::nullopt).value_or("");
      for (std::size_t at = 0; at < indexes.size();) {
        const auto comma = std::min(indexes.find(',', at), indexes.size());
        if (auto it = cp.find(indexes.substr(at, comma - at)); it != cp.end()) sum += it->second;
        at = comma + 1;
      }
      r.checkPostgres = sum;
    }
  }
  for (auto& r : rows) {
    bench::MustExec(c, "VACUUM FULL " + r.table);
    const auto after = bench::MustExec(c, fmt::format("SELECT pg_total_relation_size('{}')", r.table));
    r.trueFreed = r.sizeBefore - after.Value<std::int64_t>(0, 0).value_or(0);
  }

  std::printf("%-28s %-8s %8s %8s | %8s %8s %-7s %-17s | %8s %8s | %8s %8s\n", "table", "kind", "size MiB", "freed",
              "limpera", "error", "conf", "heap/TOAST/index", "pgstattu", "error", "check_pg", "error");
  std::vector<double> freshErrors;
  double worstFresh = 0;
  int beatenRows = 0, comparedRows = 0;
  std::string closerPeer;  // the rows check_postgres came closer on, with both errors in bytes
  std::int64_t pageSizes = 0, pageFreed = 0, pageLimpera = 0, pagePgst = 0, pageCp = 0;
  int pageNonZero = 0, pageCount = 0;
  for (const auto& r : rows) {
    const std::int64_t est = r.limpera.value_or(0);
    if (r.checkPostgres) {
      ++comparedRows;
      const bool asClose = std::llabs(est - r.trueFreed) <= std::llabs(*r.checkPostgres - r.trueFreed);
      beatenRows += asClose;
      if (!asClose) {
        closerPeer += fmt::format(" {} (limpera {:+} B, check_postgres {:+} B)", r.table, est - r.trueFreed,
                                  *r.checkPostgres - r.trueFreed);
      }
    }
    if (r.kind == Kind::OnePage) {
      ++pageCount;
      pageSizes += r.sizeBefore;
      pageFreed += r.trueFreed;
      pageLimpera += est;
      pagePgst += r.pgstattuple;
      pageCp += r.checkPostgres.value_or(0);
      pageNonZero += est != 0;
      continue;
    }
    const bool bySize = r.kind == Kind::Compact || !errOfTruth(est, r);
    const auto err = [&](std::int64_t v) {
      return bySize ? fmt::format("{:+.1f}%s", errOfSize(v, r)) : pct(errOfTruth(v, r));
    };
    const std::string parts = fmt::format("{}/{}/{}", mib(r.heapPart), mib(r.toastPart), mib(r.indexPart));
    std::printf("%-28s %-8s %8s %8s | %8s %8s %-7s %-17s | %8s %8s | %8s %8s\n", r.table.c_str(), kindText(r.kind),
                mib(r.sizeBefore).c_str(), mib(r.trueFreed).c_str(), r.limpera ? mib(est).c_str() : "—",
                r.limpera ? err(est).c_str() : "—", r.confidence.c_str(), parts.c_str(), mib(r.pgstattuple).c_str(),
                err(r.pgstattuple).c_str(), r.checkPostgres ? mib(*r.checkPostgres).c_str() : "—",
                r.checkPostgres ? err(*r.checkPostgres).c_str() : "—");
    if (r.kind == Kind::Fresh && errOfTruth(est, r)) {
      const double e = std::fabs(*errOfTruth(est, r));
      freshErrors.push_back(e);
      worstFresh = std::max(worstFresh, e);
    }
  }
  std::printf("%-28s %-8s %8s %8s | %8s %8s %-7s %-17s | %8s %8s | %8s %8s\n",
              fmt::format("{} one-page tables", pageCount).c_str(), "one-page", mib(pageSizes).c_str(),
              mib(pageFreed).c_str(), mib(pageLimpera).c_str(), fmt::format("{} ≠ 0", pageNonZero).c_str(), "", "",
              mib(pagePgst).c_str(), "", cpRan ? mib(pageCp).c_str() : "—", "");
  std::printf("(error: estimate − freed, in %% of the freed bytes; \"%%s\": in %% of the table's size, where "
              "nothing or under 1 %% was freed)\n");
  std::printf("fresh statistics: median |error| %.1f %% (goal <= 10 %%), worst %.1f %% (goal <= 25 %%) over %zu tables\n",
              bench::Median(freshErrors), worstFresh, freshErrors.size());
  if (cpRan) {
    std::printf("limpera at least as close as check_postgres on %d of %d rows\n", beatenRows, comparedRows);
    if (!closerPeer.empty()) std::printf("check_postgres closer on:%s\n", closerPeer.c_str());
  } else {
    std::printf("check_postgres not installed (bench/accuracy/setup installs it): no comparison\n");
  }
  return 0;
}
