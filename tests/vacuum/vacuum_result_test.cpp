// Derived figures of a table's result and the statement text.
#include <gtest/gtest.h>

#include "vacuum/vacuum_result.h"
#include "vacuum/vacuum_runner.h"

namespace limpera::vacuum {
namespace {

// Checks the figures derived from one table's vacuum result, the outcome names, and the statement
// text built for each mode. Results and table descriptions are filled in by hand, so no server is
// needed and no statement is run. The statements are compared as whole strings, which pins option
// order and quoting as well as the choice of options.
TEST(VacuumResult, SizeSavedOnlyForASuccessThatShrank) {
  struct Case {
    VacuumOutcome outcome;
    std::int64_t before, after, saved;
  };
  // The first row saves 10485760 - 4194304 = 6291456 bytes; growth gives 0 instead of a negative
  // figure. The rows going from 4096 to 0 differ only in outcome: success counts all 4096, the
  // others count nothing.
  const Case cases[] = {
      {VacuumOutcome::Success, 10485760, 4194304, 6291456},
      {VacuumOutcome::Success, 4096, 8192, 0},
      {VacuumOutcome::Success, 4096, 4096, 0},
      {VacuumOutcome::Success, 4096, 0, 4096},  // an after-size that could not be read counts as 0
      {VacuumOutcome::Cancelled, 4096, 0, 0},
      {VacuumOutcome::Error, 4096, 0, 0},
  };
  for (const auto& c : cases) {
    VacuumResult r;
    r.outcome = c.outcome;
    r.sizeBefore = c.before;
    r.sizeAfter = c.after;
    EXPECT_EQ(SizeSaved(r), c.saved) << OutcomeText(c.outcome) << " " << c.before << "→" << c.after;
  }
}

TEST(VacuumResult, DeadEliminatedNeverNegative) {
  VacuumResult r;
  r.deadBefore = 500;
  r.deadAfter = 20;
  EXPECT_EQ(DeadEliminated(r), 480);
  // 500 - 900 would be -400: more dead rows after the run than before it are reported as 0.
  r.deadAfter = 900;
  EXPECT_EQ(DeadEliminated(r), 0);
  r.deadAfter = 500;
  EXPECT_EQ(DeadEliminated(r), 0);
}

TEST(VacuumResult, OutcomeTexts) {
  EXPECT_EQ(OutcomeText(VacuumOutcome::Success), "SUCCESS");
  EXPECT_EQ(OutcomeText(VacuumOutcome::Cancelled), "CANCELLED");
  EXPECT_EQ(OutcomeText(VacuumOutcome::Error), "ERROR");
}

TEST(VacuumRunner, StatementQuotesEveryName) {
  db::TableInfo t;
  t.schema = "Vendas";
  // The inner quotes must come out doubled, which keeps the semicolon and the DROP inside the
  // quoted identifier instead of starting a second statement.
  t.name = "pedidos \"2024\"; DROP TABLE x";
  t.qualifiedName = db::QualifiedName(t.schema, t.name);
  EXPECT_EQ(BuildVacuumSQL(VacuumMode::Full, t),
            "VACUUM FULL ANALYZE \"Vendas\".\"pedidos \"\"2024\"\"; DROP TABLE x\"");
  EXPECT_EQ(BuildVacuumSQL(VacuumMode::Plain, t), "VACUUM ANALYZE \"Vendas\".\"pedidos \"\"2024\"\"; DROP TABLE x\"");
}

// A table at its freeze limit is frozen by the statement it gets; one that
// is not keeps the statement it always had, and an ANALYZE never freezes.
TEST(VacuumRunner, FlaggedTableGetsFreeze) {
  db::TableInfo t;
  t.schema = "public";
  t.name = "old";
  t.qualifiedName = db::QualifiedName(t.schema, t.name);
  struct Case {
    bool flagged;
    VacuumMode mode;
    const char* sql;
  } cases[] = {
      {true, VacuumMode::Full, "VACUUM (FULL, FREEZE, ANALYZE) \"public\".\"old\""},
      {true, VacuumMode::Plain, "VACUUM (FREEZE, ANALYZE) \"public\".\"old\""},
      {true, VacuumMode::Analyze, "ANALYZE \"public\".\"old\""},
      {false, VacuumMode::Full, "VACUUM FULL ANALYZE \"public\".\"old\""},
      {false, VacuumMode::Plain, "VACUUM ANALYZE \"public\".\"old\""},
  };
  for (const auto& c : cases) {
    // One table object serves all rows, so the flag is set each time, or a flagged row would leak
    // into the next.
    t.age.flagged = c.flagged;
    EXPECT_EQ(BuildVacuumSQL(c.mode, t), c.sql) << c.flagged;
  }
}

}  // namespace
}  // namespace limpera::vacuum
