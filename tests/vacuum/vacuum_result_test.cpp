// Derived figures of a table's result and the statement text.
#include <gtest/gtest.h>

#include "vacuum/vacuum_result.h"
#include "vacuum/vacuum_runner.h"

namespace limpera::vacuum {
namespace {

TEST(VacuumResult, SizeSavedOnlyForASuccessThatShrank) {
  using Size = std::optional<std::int64_t>;
  struct Case {
    VacuumOutcome outcome;
    Size before, after;
    std::int64_t saved;
    Size measured;  // MeasuredSaving
  };
  const Case cases[] = {
      {VacuumOutcome::Success, 10485760, 4194304, 6291456, 6291456},
      {VacuumOutcome::Success, 4096, 8192, 0, 0},
      {VacuumOutcome::Success, 4096, 4096, 0, 0},
      // a size that could not be read is no saving, and no measured one
      {VacuumOutcome::Success, 4096, std::nullopt, 0, std::nullopt},
      {VacuumOutcome::Success, std::nullopt, 4096, 0, std::nullopt},
      {VacuumOutcome::Cancelled, 4096, std::nullopt, 0, 0},
      {VacuumOutcome::Error, 4096, std::nullopt, 0, 0},
      {VacuumOutcome::Skipped, 4096, std::nullopt, 0, 0},
      // only a statement that ran gives space back, whatever the figures say
      {VacuumOutcome::Skipped, 4096, 0, 0, 0},
  };
  for (const auto& c : cases) {
    VacuumResult r;
    r.outcome = c.outcome;
    r.sizeBefore = c.before;
    r.sizeAfter = c.after;
    const std::string what = std::string(OutcomeText(c.outcome)) + " " + std::to_string(c.before.value_or(-1)) + "→" +
                             std::to_string(c.after.value_or(-1));
    EXPECT_EQ(SizeSaved(r), c.saved) << what;
    EXPECT_EQ(MeasuredSaving(r), c.measured) << what;
  }
}

TEST(VacuumResult, DeadEliminatedNeverNegative) {
  struct Case {
    VacuumOutcome outcome;
    std::optional<std::int64_t> after;
    std::int64_t eliminated;
    std::optional<std::int64_t> measured;  // MeasuredDeadEliminated
  };
  const Case cases[] = {
      {VacuumOutcome::Success, 20, 480, 480},
      {VacuumOutcome::Success, 900, 0, 0},
      {VacuumOutcome::Success, 500, 0, 0},
      {VacuumOutcome::Success, std::nullopt, 0, std::nullopt},
      {VacuumOutcome::Error, std::nullopt, 0, 0},
      {VacuumOutcome::Skipped, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    VacuumResult r;
    r.outcome = c.outcome;
    r.deadBefore = 500;
    r.deadAfter = c.after;
    const std::string what = std::string(OutcomeText(c.outcome)) + " 500→" + std::to_string(c.after.value_or(-1));
    EXPECT_EQ(DeadEliminated(r), c.eliminated) << what;
    EXPECT_EQ(MeasuredDeadEliminated(r), c.measured) << what;
  }
}

TEST(VacuumResult, OutcomeTexts) {
  EXPECT_EQ(OutcomeText(VacuumOutcome::Success), "SUCCESS");
  EXPECT_EQ(OutcomeText(VacuumOutcome::Cancelled), "CANCELLED");
  EXPECT_EQ(OutcomeText(VacuumOutcome::Error), "ERROR");
  EXPECT_EQ(OutcomeText(VacuumOutcome::Skipped), "SKIPPED");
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
