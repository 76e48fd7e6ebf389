#include "run_env.h"

#include <cstdlib>
#include <filesystem>

#include "reports/report_store.h"
#include "session/run_info.h"
#include "support/log_capture.h"
#include "support/data_folder.h"

namespace limpera::runtest {
namespace {

// One capture for the whole binary, never ended: run threads may log until
// the process exits, and the default logger is not swapped under them.
testsupport::LogCapture& capture() {
  static auto* made = new testsupport::LogCapture();
  return *made;
}

// Installed before any test (and so before any run thread) starts. Each
// test's runs are ended and joined by its own RunOwner.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    capture();
    SharedDataFolder();
  }
};
// GoogleTest takes ownership of the object. The constant only gives the call a place to run during
// static initialisation, before main starts the tests.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

std::vector<std::string> LogLines::All() { return capture().Lines(); }
void LogLines::Clear() { capture().Clear(); }
bool LogLines::Has(const std::string& line) { return capture().Has(line); }
std::vector<std::string> LogLines::Starting(const std::string& prefix) { return capture().Starting(prefix); }

const std::filesystem::path& SharedDataFolder() {
  static const testsupport::DataFolder folder(testsupport::DataFolder::Environment::Untouched, "limpera-run-test");
  return folder.Path();
}

run::RunTimings FastTimings() {
  run::RunTimings t;
  t.cyclePause = 200ms;
  t.monitor.pollInterval = 50ms;
  t.monitor.escalateAfter = 300ms;
  t.monitor.cancelTimeout = 1000ms;
  return t;
}

// An ASSERT returns only from the function it stands in, so a failure here can leave db_ and
// state_ null. TearDown copes with that, but a derived SetUp has to check HasFatalFailure before
// it goes on.
void RunTest::SetUp() {
  auto server = testsupport::TlsServer();
  ASSERT_TRUE(server) << server.error();
  auto db = testsupport::TestDatabase::Create(*server, "limpera_runtest");
  ASSERT_TRUE(db) << db.error();
  db_ = std::move(*db);
  manager_ = db::New(db_->Params());
  state_ = session::NewAppState(session::StoresIn(SharedDataFolder()));
  UseManager(manager_);
}

void RunTest::UseManager(std::shared_ptr<const db::DatabaseManager> mgr) {
  state_->Disconnect();
  state_->SetConnection({mgr, mgr->Params(), {}, "", std::nullopt});
  ASSERT_TRUE(state_->SetDiagnosis(mgr, {.dbname = db_->name()}));
}

// Only the copied parameters get the new port. Run, Open and the fingerprints go on using db_, so
// they do not pass through the relay.
void RunTest::ReachDatabaseThrough(int port) {
  auto params = db_->Params();
  params.port = port;
  manager_ = db::New(params);
  UseManager(manager_);
}

void RunTest::TearDown() {
  // A run still going would touch the database being dropped.
  if (state_ && state_->Run()) {
    state_->Run()->Cancel();
    EXPECT_TRUE(WaitRunEnd(60s)) << "run did not end";
  }
  // As a run mode ends: the thread of the test's last run is joined.
  EXPECT_TRUE(runs_->Stop()) << "a run thread outlived its owner's limit";
  db_.reset();
}

void RunTest::Run(const std::string& sql) {
  auto r = db_->Run(sql);
  ASSERT_TRUE(r) << r.error() << "\n" << sql;
}

db::pg::Conn RunTest::Open() {
  auto c = db_->Open();
  // ASSERT needs a void function, so a failed open is recorded here and the caller goes on with an
  // empty connection.
  EXPECT_TRUE(c) << c.error();
  return c ? std::move(*c) : db::pg::Conn();
}

void RunTest::Exec(db::pg::Conn& c, const std::string& sql) {
  auto r = c.Exec(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

void RunTest::MakeTable(const std::string& name, int rows, int pad, int deleteEvery) {
  // An md5 text has 32 characters, so v is a multiple of 32 above pad: pad 40 gives 40 / 32 + 1 =
  // 2 repeats, 64 characters. With 2000 rows and deleteEvery 2, 1000 rows stay. The name goes in
  // unquoted, so it must be a plain lower-case identifier, and deleteEvery must not be 0.
  Run("CREATE TABLE public." + name + " (id int PRIMARY KEY, v text); INSERT INTO public." + name +
      " SELECT g, repeat(md5(g::text), " + std::to_string(pad / 32 + 1) + ") FROM generate_series(1, " +
      std::to_string(rows) + ") g; DELETE FROM public." + name + " WHERE id % " + std::to_string(deleteEvery) +
      " = 0; ANALYZE public." + name);
}

void RunTest::Churn(const std::string& name, int every) {
  // Setting v to itself still writes a new row version but leaves the fingerprint as it was. With
  // every at 10 it takes ids 1, 11, 21; with every at 1 it takes none, since id % 1 is 0.
  Run("UPDATE public." + name + " SET v = v WHERE id % " + std::to_string(every) + " = 1");
}

Fingerprint RunTest::Print(const std::string& table) {
  auto c = Open();
  // Sorting by the row text makes the sum independent of where the rows lie, so a rewrite of the
  // table does not change it. An empty table gives 0 and an empty sum, a failed query -1.
  auto r = c.Exec("SELECT count(*)::bigint, coalesce(md5(string_agg(t::text, ',' ORDER BY t::text)), '') FROM " +
                  table + " t");
  if (!r) {
    ADD_FAILURE() << r.error().message;
    return {};
  }
  return Fingerprint{r->Value<std::int64_t>(0, 0).value_or(-1), r->Value<std::string>(0, 1).value_or("")};
}

std::map<std::string, Fingerprint> RunTest::PrintAll() {
  std::vector<std::string> names;
  {
    // In its own block, so this connection is gone before Print opens one for each table.
    auto c = Open();
    auto r = c.Exec(
        "SELECT quote_ident(schemaname) || '.' || quote_ident(relname) FROM pg_stat_user_tables ORDER BY 1");
    if (!r) {
      ADD_FAILURE() << r.error().message;
      return {};
    }
    for (int i = 0; i < r->Rows(); ++i) names.push_back(r->Value<std::string>(i, 0).value_or(""));
  }
  std::map<std::string, Fingerprint> out;
  for (const auto& n : names) out[n] = Print(n);
  return out;
}

void RunTest::InstallHandle() { state_->SetRun(session::NewRunHandle()); }

bool RunTest::WaitRunEnd(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (state_->Run()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::optional<json> RunTest::WaitEvent(const std::string& type, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole list is searched each time, so an event from before the call counts, and the first
    // of its type wins.
    for (const auto& e : Events())
      if (e["type"] == type) return e;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<json> RunTest::Events() {
  const auto snap = state_->RunInfoSnapshot();
  std::vector<json> out;
  if (!snap) return out;
  snap->ForEachEventText(0, [&](std::string_view text) { out.push_back(json::parse(text)); });
  return out;
}

std::vector<std::string> RunTest::Types() {
  std::vector<std::string> out;
  for (const auto& e : Events()) out.push_back(e["type"]);
  return out;
}

json RunTest::RunInfoJSON() {
  const auto snap = state_->RunInfoSnapshot();
  return snap ? json::parse(snap->ToJSONText()) : json(nullptr);
}

std::vector<json> RunTest::Of(const std::string& type) {
  std::vector<json> out;
  for (const auto& e : Events())
    if (e["type"] == type) out.push_back(e);
  return out;
}

json RunTest::Report() {
  auto summary = Of("run_summary");
  if (summary.size() != 1) return nullptr;
  auto doc = state_->Reports().GetReport(summary[0]["report_id"].get<std::string>());
  return doc ? *doc : json(nullptr);
}

int RunTest::OtherBackends() {
  auto c = Open();
  // Only the connection opened here is left out; any other that the test still holds is counted. A
  // failed query gives -1, which cannot pass for no backends.
  auto n = c.QueryValue<std::int64_t>(
      "SELECT count(*)::bigint FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
      "pg_backend_pid() AND backend_type = 'client backend'");
  return n ? static_cast<int>(*n) : -1;
}

std::string CheckEventOrder(const std::vector<json>& events) {
  enum S { Start, Dropping, BetweenCycles, CycleStarted, AllClean, InCycle, InTable, Stopped, InIndex, InReindexTable, IndexDone, End };
  S s = Start;
  bool cyclesEnded = false;  // run_done or run_cancelled seen: the run has had its ending
  bool dropMonitored = false;  // a monitor acted during the drops before the cycles
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string t = events[i].value("type", "");
    const auto bad = [&] { return "event " + std::to_string(i) + " (" + t + ") out of order"; };
    if (s == End) return bad();
    if (t == "run_error") {
      // The failed run's report follows: run_summary, and nothing else.
      if (cyclesEnded) return "run_error after the run's ending";
      if (i + 2 != events.size() || events[i + 1].value("type", "") != "run_summary")
        return "run_error is not followed by run_summary alone";
      return "";
    }
    if (t == "run_done" || t == "run_cancelled") cyclesEnded = true;
    switch (s) {
      case Start:
        if (t != "run_started") return bad();
        s = Dropping;
        break;
      case Dropping:
        // Before the first cycle, leftovers of interrupted rebuilds may be
        // dropped (their monitors at work), then said once.
        if (t == "blocker_session") {
          dropMonitored = true;
          break;
        }
        if (t == "leftover_indexes") {
          s = BetweenCycles;
          break;
        }
        if (dropMonitored) return bad();
        [[fallthrough]];
      case BetweenCycles:
        if (t == "cycle_started") s = CycleStarted;
        else if (t == "run_done" || t == "run_cancelled") s = Stopped;
        else return bad();
        break;
      case CycleStarted:
        if (t == "all_clean") s = AllClean;
        else if (t == "cycle_queued") s = InCycle;
        else return bad();
        break;
      case AllClean:
        if (t != "run_done") return bad();
        s = Stopped;
        break;
      case InCycle:
        if (t == "tables_skipped") {
          // right after cycle_queued only
          if (events[i - 1].value("type", "") != "cycle_queued") return bad();
        } else if (t == "table_started") s = InTable;
        else if (t == "cycle_done") {
          // no_progress follows its cycle_done directly
          s = BetweenCycles;
        } else if (t == "run_cancelled") s = Stopped;
        else return bad();
        break;
      case InTable:
        if (t == "table_status" || t == "blocker_session") break;
        if (t != "table_done") return bad();
        s = InCycle;
        break;
      case Stopped:
        if (t == "reindex_started") s = InIndex;
        else if (t == "run_summary") s = End;
        else return bad();
        break;
      case InIndex:
        if (t == "reindex_table") {
          if (!events[i].value("skipped", false)) s = InReindexTable;
        } else if (t == "reindex_done") s = IndexDone;
        else return bad();
        break;
      case InReindexTable:
        if (t == "blocker_session") break;  // the rebuild's (or a clean-up drop's) monitor at work
        if (t != "reindex_table_done") return bad();
        s = InIndex;
        break;
      case IndexDone:
        if (t != "run_summary") return bad();
        s = End;
        break;
      case End:
        return bad();
    }
  }
  return s == End ? "" : "the run did not reach run_summary";
}

}  // namespace limpera::runtest
