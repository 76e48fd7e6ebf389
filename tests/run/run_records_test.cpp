// The pure pieces of a run: result and report records, markup removal,
// escaped labels and single-table matching.
#include <gtest/gtest.h>

#include "fmtutil/fmtutil.h"
#include "run/quoted_text.h"
#include "run/run_records.h"
#include "run/strip_rich.h"
#include "run/target_match.h"

namespace limpera::run {
namespace {

using nlohmann::json;
using vacuum::VacuumOutcome;
using vacuum::VacuumResult;

VacuumResult result(VacuumOutcome o, std::int64_t before, std::int64_t after) {
  VacuumResult r;
  r.table.schema = "public";
  r.table.name = "orders";
  r.table.qualifiedName = "\"public\".\"orders\"";
  r.outcome = o;
  r.durationS = 2.45;
  r.sizeBefore = before;
  r.sizeAfter = after;
  r.sizeBeforePretty = "10 MB";
  r.sizeAfterPretty = o == VacuumOutcome::Success ? "4096 kB" : "";
  r.deadBefore = 500;
  r.deadAfter = o == VacuumOutcome::Success ? 20 : 500;
  return r;
}

TEST(ResultJSON, ShrunkGrewFailedQuick) {
  auto shrunk = result(VacuumOutcome::Success, 10 << 20, 4 << 20);
  shrunk.didFull = true;
  shrunk.bloatBefore = 37.5;
  shrunk.bloatAfter = 1.2;
  shrunk.blockersSeen[77] = {};
  shrunk.blockersSeen[78] = {};
  shrunk.terminatedPIDs = std::vector<std::int32_t>{78};
  db::ActivityInfo reader;
  reader.pid = 78;
  reader.usename = "app";
  reader.state = "active";
  reader.querySnippet = "SELECT 1";
  shrunk.sessions = {{vacuum::SessionAction::Cancelled, "operação de leitura em andamento", false, reader},
                     {vacuum::SessionAction::Terminated, "operação de leitura em andamento", true, reader}};
  const std::vector<db::TableIndex> idx = {{"orders_pkey", true, true, 8192, "8192 bytes"}};
  const json j = ResultJSON(idx, shrunk);
  EXPECT_EQ(j, (json{{"table", "\"public\".\"orders\""},
                     {"schema", "public"},
                     {"name", "orders"},
                     {"action", "Otimização completa de tabela"},
                     {"outcome", "SUCCESS"},
                     {"duration_s", 2.4},
                     {"size_before", 10 << 20},
                     {"size_after", 4 << 20},
                     {"size_before_pretty", "10 MB"},
                     {"size_after_pretty", "4096 kB"},
                     {"size_saved", 6291456},
                     {"size_saved_pretty", fmtutil::FmtBytes(6291456)},
                     {"dead_before", 500},
                     {"dead_after", 20},
                     {"dead_eliminated", 480},
                     {"bloat_before", 37.5},
                     {"bloat_after", 1.2},
                     {"blockers", 2},
                     {"terminated_pids", {78}},
                     {"error_msg", nullptr},
                     {"xid_age_before", nullptr},
                     {"mxid_age_before", nullptr},
                     {"wraparound_risk", false},
                     {"indexes", {{{"name", "orders_pkey"},
                                   {"is_primary", true},
                                   {"is_unique", true},
                                   {"size_bytes", 8192},
                                   {"size_pretty", "8192 bytes"}}}},
                     {"sessions",
                      {{{"pid", 78},
                        {"action", "cancelled"},
                        {"reason", "operação de leitura em andamento"},
                        {"accepted", false},
                        {"user", "app"},
                        {"application", nullptr},
                        {"client_addr", nullptr},
                        {"state", "active"},
                        {"query", "SELECT 1"}},
                       {{"pid", 78},
                        {"action", "terminated"},
                        {"reason", "operação de leitura em andamento"},
                        {"accepted", true},
                        {"user", "app"},
                        {"application", nullptr},
                        {"client_addr", nullptr},
                        {"state", "active"},
                        {"query", "SELECT 1"}}}}}));

  const json grew = ResultJSON({}, result(VacuumOutcome::Success, 1000, 2000));
  EXPECT_EQ(grew["size_saved"], 0);
  EXPECT_EQ(grew["size_saved_pretty"], "0");
  EXPECT_EQ(grew["action"], "Otimização de tabela");
  EXPECT_TRUE(grew["bloat_before"].is_null());
  EXPECT_TRUE(grew["bloat_after"].is_null());
  EXPECT_TRUE(grew["terminated_pids"].is_null());
  EXPECT_EQ(grew["indexes"], json::array());
  EXPECT_EQ(grew["sessions"], json::array());

  auto failed = result(VacuumOutcome::Error, 1000, 0);
  failed.errorMsg = "permission denied";
  const json f = ResultJSON({}, failed);
  EXPECT_EQ(f["outcome"], "ERROR");
  EXPECT_EQ(f["error_msg"], "permission denied");
  EXPECT_EQ(f["size_after"], 0);
  EXPECT_EQ(f["size_after_pretty"], "");
  EXPECT_EQ(f["dead_after"], f["dead_before"]);
  EXPECT_EQ(f["dead_eliminated"], 0);
  EXPECT_EQ(f["size_saved"], 0);

  const json c = ResultJSON({}, result(VacuumOutcome::Cancelled, 1000, 0));
  EXPECT_EQ(c["outcome"], "CANCELLED");
  EXPECT_TRUE(c["error_msg"].is_null());
}

TEST(MaintenanceReport, TitleOutcomeAndEmptyRun) {
  MaintenanceReportInput in;
  in.dbname = "loja";
  in.options.threshold = 2.5;
  in.options.minDead = 7;
  in.options.maxCycles = 3;
  in.options.useFull = false;
  in.options.reindex = false;
  in.dbSizeBefore = "12 MB";
  in.dbSizeAfter = "12 MB";
  const auto at = std::chrono::sys_days(std::chrono::year(2026) / 3 / 7) + std::chrono::hours(14) +
                  std::chrono::minutes(5) + std::chrono::seconds(9);
  const json empty = BuildMaintenanceReport(in, at);
  // Ages that could not be read are null, never a figure.
  const json unknownAges = {{"datfrozenxid_age", nullptr},
                            {"datminmxid_age", nullptr},
                            {"autovacuum_freeze_max_age", nullptr},
                            {"autovacuum_multixact_freeze_max_age", nullptr},
                            {"flagged_tables", nullptr},
                            {"xid_limit", 2147483648LL},
                            {"critical_age", 1073741824LL},
                            {"verdict", nullptr},
                            {"verdict_reason", "idade das transações indisponível"}};
  EXPECT_EQ(empty, (json{{"type", "maintenance"},
                         {"title", "Manutenção — loja"},
                         {"dbname", "loja"},
                         {"created_at", "2026-03-07T14:05:09+00:00"},
                         {"started_at", nullptr},
                         {"finished_at", "2026-03-07T14:05:09+00:00"},
                         {"duration_s", nullptr},
                         {"target_table", ""},
                         {"cancel_reason", nullptr},
                         {"cancel_message", nullptr},
                         {"mode", "rápido"},
                         {"reindex", false},
                         {"never_terminate", false},
                         {"threshold", 2.5},
                         {"min_dead", 7},
                         {"max_cycles", 3},
                         {"cycles_executed", 0},
                         {"tables_count", 0},
                         {"tables_processed", 0},
                         {"saved_bytes", 0},
                         {"saved_pretty", "0 B"},
                         {"db_size_before", "12 MB"},
                         {"db_size_after", "12 MB"},
                         {"db_size_before_bytes", nullptr},
                         {"db_size_after_bytes", nullptr},
                         {"outcome", "completed"},
                         {"results", json::array()},
                         {"index_optimizations", json::array()},
                         {"wraparound_tables", json::array()},
                         {"wraparound_before", unknownAges},
                         {"wraparound_after", unknownAges}}));
  in.cancelled = true;
  in.savedBytes = 6291456;
  in.results = {json{{"table", "x"}}};
  in.startedAt = at - std::chrono::milliseconds(83260);
  in.options.targetTable = "public.t";
  in.cancelReason = "blocked";
  in.cancelMessage = "Operação cancelada: a tabela public.t ficou bloqueada por 10 s.";
  const json cancelled = BuildMaintenanceReport(in, at);
  EXPECT_EQ(cancelled["started_at"], "2026-03-07T14:03:45.740000+00:00");
  EXPECT_EQ(cancelled["finished_at"], "2026-03-07T14:05:09+00:00");
  EXPECT_EQ(cancelled["duration_s"], 83.3);
  EXPECT_EQ(cancelled["target_table"], "public.t");
  EXPECT_EQ(cancelled["cancel_reason"], "blocked");
  EXPECT_EQ(cancelled["cancel_message"], in.cancelMessage);
  EXPECT_EQ(cancelled["title"], "Manutenção (Cancelada) — loja");
  EXPECT_EQ(cancelled["outcome"], "cancelled");
  EXPECT_EQ(cancelled["saved_pretty"], fmtutil::FmtBytes(6291456));
  EXPECT_EQ(cancelled["tables_count"], 1);
  // Beside each size text, its bytes when they were read.
  in.dbSizeBeforeBytes = 12582912;
  in.dbSizeAfterBytes = 11534336;
  const json sized = BuildMaintenanceReport(in, at);
  EXPECT_EQ(sized["db_size_before_bytes"], 12582912);
  EXPECT_EQ(sized["db_size_after_bytes"], 11534336);
}

TEST(StripRich, RemovesOnlyStyleTags) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[yellow]Aguardando liberação de bloqueios... (3.5s)[/yellow]", "Aguardando liberação de bloqueios... (3.5s)"},
      {"[bold red]Tempo limite excedido — cancelando operação...[/bold red]",
       "Tempo limite excedido — cancelando operação..."},
      {"[#ff0000]x[/]", "x[/]"},
      {"[Yellow]kept[/Yellow]", "[Yellow]kept[/Yellow]"},
      {"array[1] and [a-b]", "array and [a-b]"},
      {"[]", "[]"},
      {"Otimizando...", "Otimizando..."},
  };
  for (const auto& c : cases) EXPECT_EQ(StripRich(c.in), c.out) << c.in;
}

TEST(QuoteEscaped, EscapesLikeAQuotedLiteral) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"orders", "\"orders\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"açúcar", "\"açúcar\""},
      {"\xff", "\"\\xff\""},
      {"soft\u00adhyphen", "\"soft\\u00adhyphen\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteEscaped(c.in), c.out) << c.in;
  EXPECT_EQ(EscapedTableLabel("public", "orders"), db::QualifiedName("public", "orders"));
}

TEST(MatchesTarget, EveryAcceptedForm) {
  db::TableInfo t;
  t.schema = "Sales \"EU\"";
  t.name = "Order\\Lines";
  t.qualifiedName = db::QualifiedName(t.schema, t.name);
  struct Case {
    std::string target;
    bool info, user;
  } cases[] = {
      {"\"Sales \"\"EU\"\"\".\"Order\\Lines\"", true, false},  // QualifiedName: not for the user-table list
      {"\"Sales \\\"EU\\\"\".\"Order\\\\Lines\"", true, true},
      {"Sales \"EU\".Order\\Lines", true, true},
      {"Order\\Lines", true, true},
      {"order\\lines", false, false},
      {" Order\\Lines", false, false},
      {"Sales \"EU\"", false, false},
      {"Sales \"EU\".", false, false},
      {"", false, false},
  };
  const db::UserTable u{t.schema, t.name, 0, ""};
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesTarget(t, c.target), c.info) << c.target;
    EXPECT_EQ(MatchesTarget(u, c.target), c.user) << c.target;
  }
}

}  // namespace
}  // namespace limpera::run
