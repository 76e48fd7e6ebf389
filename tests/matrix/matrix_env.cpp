#include "matrix/matrix_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "api/activity.h"
#include "api/measure.h"
#include "api/read_body.h"
#include "api/routes.h"
#include "api/run.h"
#include "api/select.h"
#include "api/session.h"
#include "http/request.h"
#include "session/run_info.h"

namespace limpera::matrix {
namespace {

std::string envOr(const std::string& name, std::string fallback = "") {
  const char* v = std::getenv(name.c_str());
  return v && *v ? std::string(v) : fallback;
}

http::Response call(api::RawRoute route, session::AppState& state, const std::string& method, const json& body,
                    const std::map<std::string, std::string>& query = {}, run::RunOwner* runs = nullptr) {
  http::Request req;
  req.method = method;
  req.body = body.dump();
  for (const auto& [k, v] : query) req.query.emplace(k, v);
  const json decoded = method == "POST" ? api::ReadBody(req) : json::object();
  const api::RouteContext ctx{req, decoded, {}, runs};
  return route(state, ctx);
}

json call(api::JsonRoute route, session::AppState& state, const json& body) {
  http::Request req;
  req.method = "POST";
  req.body = body.dump();
  const json decoded = api::ReadBody(req);
  const api::RouteContext ctx{req, decoded, {}};
  return route(state, ctx);
}

json parsed(const http::Response& res) { return json::parse(res.body, nullptr, false); }

}  // namespace

std::vector<MatrixServer> ServersFromEnv(const char* majorsVar) {
  const std::string majors = envOr(majorsVar);
  if (majors.empty()) {
    MatrixServer missing;
    missing.problem = fmt::format("{} is not set: scripts/test starts the servers of every major", majorsVar);
    return {missing};
  }
  std::vector<MatrixServer> out;
  std::istringstream in(majors);
  int major = 0;
  while (in >> major) {
    MatrixServer m;
    m.major = major;
    const std::string prefix = fmt::format("LIMPERA_PG{}_", major);
    m.server.host = envOr(prefix + "HOST");
    m.server.port = std::atoi(envOr(prefix + "PORT", "0").c_str());
    m.server.user = envOr(prefix + "USER");
    m.server.password = envOr(prefix + "PASSWORD");
    m.server.tls = true;
    m.log = envOr(prefix + "LOG");
    if (m.server.host.empty() || m.server.port <= 0 || m.server.user.empty() || m.log.empty())
      m.problem = fmt::format("{}HOST, _PORT, _USER, _PASSWORD or _LOG is not set (scripts/pg start … --env {})",
                              prefix, prefix.substr(0, prefix.size() - 1));
    out.push_back(std::move(m));
  }
  return out;
}

std::string ServerName(const ::testing::TestParamInfo<MatrixServer>& info) {
  return info.param.major ? fmt::format("PG{}", info.param.major) : std::string("NoServers");
}

// ---- Limpera ----

Limpera::Limpera()
    : folder_(testsupport::DataFolder::Environment::Untouched, "limpera-matrix"),
      state_(session::NewAppState(session::StoresIn(folder_.Path()))) {}

Limpera::~Limpera() {
  if (auto run = state_->Run()) {
    run->Cancel();
    (void)WaitRunEnd(60s);
  }
  EXPECT_TRUE(runs_->Stop()) << "a run thread outlived its session";
}

json Limpera::Connect(const db::ConnectionParams& p) {
  return call(api::ApiConnect, *state_,
              {{"host", p.host}, {"port", p.port}, {"user", p.user}, {"password", p.password}, {"dbname", p.dbname}});
}

json Limpera::Select(const std::string& dbname, double thresholdPct, std::int64_t minDead) {
  return call(api::ApiSelect, *state_, {{"dbname", dbname}, {"threshold", thresholdPct}, {"min_dead", minDead}});
}

json Limpera::Activity() { return call(api::ApiActivity, *state_, json::object()); }

std::pair<int, json> Limpera::Measure(const std::string& table, bool exact) {
  const auto res = call(api::ApiMeasure, *state_, "POST", {{"table", table}, {"exact", exact}});
  return {res.status, parsed(res)};
}

json Limpera::PollState() { return parsed(call(api::ApiState, *state_, "GET", json::object(), {{"diagnosis", "0"}})); }

json Limpera::StartRun(const json& body) { return parsed(call(api::ApiRun, *state_, "POST", body, {}, runs_.get())); }

json Limpera::Cancel() { return call(api::ApiCancel, *state_, json::object()); }

bool Limpera::WaitRunEnd(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (state_->Run()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<json> Limpera::Events() {
  std::vector<json> out;
  const auto snap = state_->RunInfoSnapshot();
  if (!snap) return out;
  for (std::size_t i = 0; i < snap->EventCount(); ++i) out.push_back(snap->EventJSON(i));
  return out;
}

json Limpera::Report() {
  for (const auto& e : Events()) {
    if (e.value("type", "") != "run_summary" || !e.contains("report_id")) continue;
    auto doc = state_->Reports().GetReport(e["report_id"].get<std::string>());
    return doc ? *doc : json(nullptr);
  }
  return nullptr;
}

// ---- ServerLog ----

ServerLog::ServerLog(std::string path) : path_(std::move(path)) {
  std::error_code ec;
  from_ = std::filesystem::file_size(path_, ec);
  if (ec) from_ = 0;
}

std::vector<std::string> ServerLog::LimperaErrors(const std::string& dbname) const {
  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from_));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // log_line_prefix '%m [%p] %a@%d: ': limpera's sessions are "limpera" and
  // "limpera monitor".
  const std::string work = "] limpera@" + dbname + ": ERROR:";
  const std::string monitor = "] limpera monitor@" + dbname + ": ERROR:";
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(work) == std::string::npos && lines[i].find(monitor) == std::string::npos) continue;
    out.push_back(lines[i] + (i + 1 < lines.size() ? "\n" + lines[i + 1] : ""));
  }
  return out;
}

std::map<std::string, Fingerprint> FingerprintAll(db::pg::Conn& c) {
  std::map<std::string, Fingerprint> out;
  auto names = c.Exec(
      "SELECT quote_ident(n.nspname) || '.' || quote_ident(r.relname) FROM pg_class r "
      "JOIN pg_namespace n ON n.oid = r.relnamespace WHERE r.relkind IN ('r', 'm') AND r.relpersistence <> 't' "
      "AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname !~ '^pg_toast' ORDER BY 1");
  if (!names) {
    ADD_FAILURE() << names.error().message;
    return out;
  }
  for (int i = 0; i < names->Rows(); ++i) {
    const std::string name = names->Value<std::string>(i, 0).value_or("");
    auto r = c.Exec("SELECT count(*)::bigint, coalesce(md5(string_agg(t::text, ',' ORDER BY t::text)), '') FROM " +
                    name + " t");
    if (!r) {
      ADD_FAILURE() << name << ": " << r.error().message;
      continue;
    }
    out[name] = Fingerprint{r->Value<std::int64_t>(0, 0).value_or(-1), r->Value<std::string>(0, 1).value_or("")};
  }
  return out;
}

// ---- MatrixTest ----

void MatrixTest::SetUp() {
  ASSERT_TRUE(GetParam().problem.empty()) << GetParam().problem;
  auto db = testsupport::TestDatabase::Create(GetParam().server, "limpera_matrix");
  ASSERT_TRUE(db) << db.error();
  db_ = std::move(*db);
  app_ = std::make_unique<Limpera>();
  log_ = std::make_unique<ServerLog>(GetParam().log);
  // An online rewrite (19 and later) starts by waiting for every
  // transaction that holds a transaction ID, in any database of the server:
  // the other cases' writers on the same server make that wait outlast
  // lock_timeout now and then, and the attempt is sent again, as it is
  // meant to be. Only that wait is allowed: a lock timeout on the table
  // itself still fails the case.
  if (VersionNum() >= 190000) AllowServerError("waiting for ShareLock on transaction");
}

void MatrixTest::TearDown() {
  app_.reset();  // cancels and waits for a run still going
  if (log_ && db_) {
    for (const auto& line : log_->LimperaErrors(db_->name())) {
      bool expected = false;
      for (const auto& text : allowed_) expected = expected || line.find(text) != std::string::npos;
      EXPECT_TRUE(expected) << "PostgreSQL " << Major() << " logged for limpera:\n" << line;
    }
  }
  db_.reset();
}

int MatrixTest::VersionNum() {
  auto c = Open();
  return c.ServerVersionNum();
}

void MatrixTest::Sql(const std::string& sql) {
  auto r = db_->Run(sql);
  ASSERT_TRUE(r) << r.error();
}

db::pg::Conn MatrixTest::Open() {
  auto c = db_->Open();
  EXPECT_TRUE(c) << c.error();
  return c ? std::move(*c) : db::pg::Conn();
}

void MatrixTest::Exec(db::pg::Conn& c, const std::string& sql) {
  auto r = c.Exec(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

std::int64_t MatrixTest::Scalar(const std::string& sql) {
  auto c = Open();
  auto v = c.QueryValue<std::int64_t>(sql);
  EXPECT_TRUE(v) << (v ? "" : v.error().message) << "\n" << sql;
  return v.value_or(-1);
}

std::map<std::string, Fingerprint> MatrixTest::Prints() {
  auto c = Open();
  return FingerprintAll(c);
}

void MatrixTest::MakeTable(const std::string& name, int rows, int deleteEvery) {
  Sql(fmt::format("CREATE TABLE public.{0} (id int PRIMARY KEY, v text); "
                  "INSERT INTO public.{0} SELECT g, repeat(md5(g::text), 4) FROM generate_series(1, {1}) g; "
                  "DELETE FROM public.{0} WHERE id % {2} = 0; ANALYZE public.{0}",
                  name, rows, deleteEvery));
}

namespace {
// A millisecond a call: pg_sleep waits at least that long.
constexpr const char* kSlowKey =
    "CREATE OR REPLACE FUNCTION public.slow_key(int) RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
    "$$BEGIN PERFORM pg_catalog.pg_sleep(0.001); RETURN $1; END$$; ";
}  // namespace

void MatrixTest::MakeSlowKeyTable(const std::string& name, int rows) {
  // Each in a transaction of its own: an index built in the transaction
  // that deleted the rows would compute the slow key for them too.
  Sql(fmt::format("{0}CREATE TABLE public.{1} (id int PRIMARY KEY, v text); "
                  "INSERT INTO public.{1} SELECT g, repeat(md5(g::text), 2) FROM generate_series(1, {2}) g; "
                  "CREATE INDEX {1}_v ON public.{1} (v)",
                  kSlowKey, name, rows));
  Sql(fmt::format("DELETE FROM public.{} WHERE id % 2 = 0", name));
  Sql(fmt::format("CREATE INDEX {0}_slow ON public.{0} (public.slow_key(id))", name));
  Sql(fmt::format("ANALYZE public.{}", name));
}

void MatrixTest::MakeDelayedTable(const std::string& name, int rows) {
  // ALTER DATABASE reaches the sessions opened after it: limpera's. The
  // partial index's key is computed for the 1,500 live rows it covers when
  // it is built and when the table is analysed: 1.5 s each.
  Sql(fmt::format("{0}CREATE TABLE public.{1} (id int PRIMARY KEY, v text); "
                  "INSERT INTO public.{1} SELECT g, repeat(md5(g::text), 2) FROM generate_series(1, {2}) g; "
                  "CREATE INDEX {1}_v ON public.{1} (v)",
                  kSlowKey, name, rows));
  Sql(fmt::format("DELETE FROM public.{} WHERE id % 2 = 0", name));
  Sql(fmt::format("CREATE INDEX {0}_slow ON public.{0} (public.slow_key(id)) WHERE id <= 3000", name));
  Sql(fmt::format("ANALYZE public.{}", name));
  Sql(fmt::format("ALTER DATABASE {0} SET vacuum_cost_delay = 1; ALTER DATABASE {0} SET vacuum_cost_limit = 1",
                  db_->name()));
}

void MatrixTest::WaitDeadTuples(const std::string& qualified, std::int64_t dead) {
  auto c = Open();
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::int64_t seen = -1;
  while (std::chrono::steady_clock::now() < until) {
    (void)c.Exec("SELECT pg_stat_clear_snapshot()");
    auto v = c.QueryValue<std::int64_t>("SELECT pg_stat_get_dead_tuples($1::regclass)", db::pg::Params(qualified));
    seen = v.value_or(-1);
    if (seen >= dead) return;
    std::this_thread::sleep_for(100ms);
  }
  FAIL() << qualified << ": " << seen << " dead tuples in the statistics, expected " << dead;
}

json MatrixTest::ConnectAndSelect(double thresholdPct, std::int64_t minDead) {
  const json connected = App().Connect(Db().Params());
  EXPECT_EQ(connected.value("ok", false), true) << connected.dump();
  const json selected = App().Select(Db().name(), thresholdPct, minDead);
  EXPECT_EQ(selected.value("ok", false), true) << selected.dump();
  return selected;
}

bool MatrixTest::WaitForStatement(const std::string& prefix, std::chrono::milliseconds limit) {
  auto c = Open();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto n = c.QueryValue<std::int64_t>(
        "SELECT count(*)::bigint FROM pg_stat_activity WHERE datname = current_database() "
        "AND application_name = 'limpera' AND state = 'active' AND query LIKE $1 || '%'",
        db::pg::Params(prefix));
    if (n.value_or(0) > 0) return true;
    if (!App().State().Run()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace limpera::matrix
