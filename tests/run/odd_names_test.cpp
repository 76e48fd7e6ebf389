// Tables and indexes whose names need quoting — quotes, semicolons,
// unicode, 63-byte names, mixed case, dots and blanks, an odd schema — go
// through every statement that names them: the candidate and size queries,
// the bloat estimate, the index list, VACUUM FULL, VACUUM ANALYZE, the
// follow-up ANALYZE, REINDEX TABLE CONCURRENTLY, and a single-table run
// that targets each one. Every run leaves every row in place.
#include <gtest/gtest.h>

#include <set>

#include "db/run_figures.h"
#include "db/table_info.h"
#include "run/index_phase.h"
#include "run_env.h"
#include "run/maintenance_run.h"
#include "run/quoted_text.h"
#include "run/run_context.h"

namespace limpera::runtest {
namespace {

// Names are held raw, without SQL quoting. Q() quotes them when a statement is built, while checks
// against the catalogue or a report's schema and name compare the raw text. The why field only
// labels a failure.
struct OddName {
  const char* why;
  std::string schema;
  std::string table;
  std::string index;
};

// 63 bytes is the longest identifier PostgreSQL keeps whole; the multibyte
// one ends exactly on a character boundary at 63 bytes.
const std::vector<OddName>& Names() {
  // Byte counts matter here, not characters: "ix_" plus 60 letters is 63, and "x" plus 31 two-byte
  // characters is 1 + 62 = 63. One byte more and PostgreSQL would cut the name, so lookups by the
  // full name would miss.
  static const std::vector<OddName> names = {
      {"mixed case", "public", "MixedCase", "Idx_MixedCase"},
      {"double quote", "public", "quo\"te", "idx\"q"},
      {"single quote", "public", "it's", "idx'it"},
      {"semicolon", "public", "semi;colon; DROP TABLE x", "idx; DROP INDEX y"},
      {"unicode", "public", "tabela_ação_日本", "índice_ação"},
      {"63 bytes", "public", std::string(63, 'n'), "ix_" + std::string(60, 'i')},
      {"63 bytes multibyte", "public", [] { std::string s = "x"; for (int i = 0; i < 31; ++i) s += "ç"; return s; }(),
       "ix_ç"},
      {"dot and blank", "public", "a.b c", "idx.dot"},
      {"backslash and percent", "public", "back\\slash%s", "idx\\%"},
      {"odd schema", "Esquema \"Ódd\"; x", "Tabela", "idx_tabela"},
  };
  return names;
}

// The SQL spelling of a name, written here rather than taken from the code
// under test.
std::string Q(const std::string& name) {
  // Only the double quote needs escaping inside a quoted identifier, by doubling: quo"te becomes
  // "quo""te". The other bytes are copied one by one, which leaves multibyte characters intact.
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

class OddNames : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
    // here before anything is sent to the database.
    if (HasFatalFailure()) return;
    // Three statements in all (create and fill, delete, analyze), each one
    // transaction over every table: one per table would cost a connection
    // each.
    std::string create, remove, analyze;
    for (const auto& n : Names()) {
      const std::string t = Q(n.schema) + "." + Q(n.table);
      // Runs once per entry outside public, so a second entry in the same schema would make CREATE
      // SCHEMA fail, and with it the whole batch.
      if (n.schema != "public") create += "CREATE SCHEMA " + Q(n.schema) + ";\n";
      // The primary key brings an index of its own, so each table ends up with two.
      create += "CREATE TABLE " + t + " (id int PRIMARY KEY, v text);\n";
      create += "CREATE INDEX " + Q(n.index) + " ON " + t + " (v);\n";
      create += "INSERT INTO " + t + " SELECT g, repeat(md5(g::text), 4) FROM generate_series(1, 3000) g;\n";
      // Removes the even ids of 1 to 3000, leaving 1500 live and 1500 dead rows. The first test
      // expects exactly that dead count, which the ANALYZE sent last puts into the statistics.
      remove += "DELETE FROM " + t + " WHERE id % 2 = 0;\n";
      analyze += "ANALYZE " + t + ";\n";
    }
    Run(create);
    Run(remove);
    Run(analyze);
  }

  void RunNow(const run::MaintenanceOptions& o) {
    State()->ReplaceRunInfo(std::nullopt);
    InstallHandle();
    run::RunMaintenance(State(), o, FastTimings());
  }

  static run::MaintenanceOptions Options(bool full, bool reindex, std::string target = "") {
    run::MaintenanceOptions o;
    o.threshold = 1.0;
    o.minDead = 10;
    o.useFull = full;
    o.reindex = reindex;
    o.reindexAll = true;  // every table's indexes are rebuilt (or named), bloated or not
    o.maxCycles = 1;
    o.targetTable = std::move(target);
    return o;
  }

  // The report's records of one table: its vacuum record and its index record.
  static std::vector<json> RecordsOf(const json& report, const OddName& n) {
    std::vector<json> out;
    if (!report.is_object()) return out;
    // Vacuum records come first, index records second. Matching uses the raw schema and name
    // because the two kinds spell their "table" label differently.
    for (const char* part : {"results", "index_optimizations"})
      for (const auto& r : report.value(part, json::array()))
        if (r.value("schema", "") == n.schema && r.value("name", "") == n.table) out.push_back(r);
    return out;
  }
};

TEST_F(OddNames, CatalogueSizeAndEstimateQueriesFindEveryTable) {
  auto c = Open();
  auto candidates = Manager()->GetTablesNeedingVacuum(c, 0, 0);
  ASSERT_TRUE(candidates) << candidates.error().message;
  auto listed = Manager()->ListUserTables(c);
  ASSERT_TRUE(listed) << listed.error().message;
  const auto estimates = Manager()->EstimatePotential(c, *candidates);
  ASSERT_EQ(estimates.size(), candidates->size());

  for (const auto& n : Names()) {
    SCOPED_TRACE(n.why);
    std::size_t at = candidates->size();
    for (std::size_t i = 0; i < candidates->size(); ++i)
      if ((*candidates)[i].schema == n.schema && (*candidates)[i].name == n.table) at = i;
    ASSERT_LT(at, candidates->size()) << "not among the candidates";
    const auto& t = (*candidates)[at];
    EXPECT_EQ(t.qualifiedName, Q(n.schema) + "." + Q(n.table));
    EXPECT_GT(t.sizeBytes, 0);
    EXPECT_EQ(t.nDeadTup, 1500);
    EXPECT_TRUE(estimates[at].bloatPct.has_value()) << "no bloat estimate";
    EXPECT_TRUE(db::TableBloatEstimate(c, n.schema, n.table).has_value());
    EXPECT_EQ(Manager()->GetDeadTuples(c, n.schema, n.table), 1500);

    const auto size = Manager()->GetTableSize(c, t.qualifiedName);
    EXPECT_EQ(size.bytes, t.sizeBytes);
    EXPECT_FALSE(size.pretty.empty());

    bool inList = false;
    for (const auto& u : *listed) inList |= u.schema == n.schema && u.name == n.table && u.sizeBytes == t.sizeBytes;
    EXPECT_TRUE(inList) << "missing from the user-table list";

    std::set<std::string> indexes;
    for (const auto& ix : Manager()->ListTableIndexes(c, n.schema, n.table)) indexes.insert(ix.name);
    EXPECT_TRUE(indexes.contains(n.index)) << "index list lacks " << n.index;
    EXPECT_EQ(indexes.size(), 2u);
  }
}

TEST_F(OddNames, EveryRunModeVacuumsAnalysesAndRebuildsEachTable) {
  struct Mode {
    const char* name;
    bool full;
    std::string action;
    std::string indexOutcome;  // a table VACUUM FULL rewrote has new indexes: not rebuilt again
  } modes[] = {
      {"VACUUM FULL", true, "Otimização completa de tabela", "SKIPPED"},
      {"VACUUM ANALYZE", false, "Otimização de tabela", "SUCCESS"},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    std::string churn;
    for (const auto& n : Names()) churn += "UPDATE " + Q(n.schema) + "." + Q(n.table) + " SET v = v WHERE id % 5 = 1;\n";
    Run(churn);
    const auto before = PrintAll();
    ASSERT_EQ(before.size(), Names().size());
    LogLines::Clear();
    std::string started;
    {
      auto c = Open();
      started = c.QueryValue<std::string>("SELECT now()::text").value_or("");
      ASSERT_FALSE(started.empty());
    }

    RunNow(Options(m.full, true));
    EXPECT_EQ(PrintAll(), before) << "table contents changed";
    EXPECT_EQ(CheckEventOrder(Events()), "");
    const json report = Report();
    ASSERT_TRUE(report.is_object()) << "no report";

    for (const auto& n : Names()) {
      SCOPED_TRACE(n.why);
      const auto records = RecordsOf(report, n);
      ASSERT_EQ(records.size(), 2u) << report.dump(2);
      const json& vac = records[0].value("action", "") == m.action ? records[0] : records[1];
      const json& idx = &vac == &records[0] ? records[1] : records[0];
      EXPECT_EQ(vac.value("action", ""), m.action);
      EXPECT_EQ(vac.value("outcome", ""), "SUCCESS") << vac.dump();
      EXPECT_EQ(vac.value("table", ""), Q(n.schema) + "." + Q(n.table));
      EXPECT_GT(vac.value("dead_before", 0), 0);
      if (m.full) {
        EXPECT_GT(vac.value("size_saved", 0), 0);
      }
      EXPECT_EQ(idx.value("action", ""), "Otimização de índices");
      EXPECT_EQ(idx.value("outcome", ""), m.indexOutcome) << idx.dump();
      if (m.full) {
        EXPECT_EQ(idx.value("reason", ""), run::kReindexRewrittenReason);
      }
      EXPECT_EQ(idx.value("table", ""), run::EscapedTableLabel(n.schema, n.table));
    }

    // The statistics say the server really analysed (and, for the plain
    // vacuum, vacuumed) each table during this run, and no half-built copy
    // of an index was left behind.
    auto c = Open();
    for (const auto& n : Names()) {
      SCOPED_TRACE(n.why);
      auto r = c.Exec("SELECT coalesce(last_analyze >= $3::timestamptz, false)::text, "
                      "coalesce(last_vacuum >= $3::timestamptz, false)::text "
                      "FROM pg_stat_user_tables WHERE schemaname = $1 AND relname = $2",
                      db::pg::Params(n.schema, n.table, started));
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->Rows(), 1);
      EXPECT_EQ(r->Value<std::string>(0, 0).value_or(""), "true") << "not analysed";
      if (!m.full) {
        EXPECT_EQ(r->Value<std::string>(0, 1).value_or(""), "true") << "not vacuumed";
      }
    }
    auto invalid = c.QueryValue<std::int64_t>("SELECT count(*)::bigint FROM pg_index WHERE NOT indisvalid");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(*invalid, 0);
    for (const auto& line : LogLines::All()) EXPECT_EQ(line.find("syntax error"), std::string::npos) << line;
  }
}

TEST_F(OddNames, SingleTableRunTargetsExactlyThatTable) {
  for (const auto& n : Names()) {
    SCOPED_TRACE(n.why);
    const std::string target = run::EscapedTableLabel(n.schema, n.table);
    const std::string t = Q(n.schema) + "." + Q(n.table);
    // Gives this table 750 fresh dead rows (ids 1, 5, 9 up to 2997). In the first turn the other
    // nine still hold their 1500 from SetUp, so a run that ignored its target would report more
    // than one table.
    Run("UPDATE " + t + " SET v = v WHERE id % 4 = 1");
    const auto before = Print(t);

    RunNow(Options(false, true, target));
    EXPECT_EQ(Print(t), before) << "table contents changed";
    const json report = Report();
    ASSERT_TRUE(report.is_object()) << "no report";
    ASSERT_EQ(report.value("results", json::array()).size(), 1u) << report.dump(2);
    ASSERT_EQ(report.value("index_optimizations", json::array()).size(), 1u) << report.dump(2);
    // The size assertions above guarantee that element 0 exists, which indexing a const json array
    // requires.
    for (const auto& r : {report["results"][0], report["index_optimizations"][0]}) {
      EXPECT_EQ(r.value("schema", ""), n.schema) << r.dump();
      EXPECT_EQ(r.value("name", ""), n.table) << r.dump();
      EXPECT_EQ(r.value("outcome", ""), "SUCCESS") << r.dump();
    }
  }
}

}  // namespace
}  // namespace limpera::runtest
