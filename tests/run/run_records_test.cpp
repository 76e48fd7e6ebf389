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
  if (o == VacuumOutcome::Success) r.deadAfter = 20;
  return r;
}

TEST(ResultJSON, ShrunkGrewFailedQuick) {
  auto shrunk = result(VacuumOutcome::Success, 10 << 20, 4 << 20);
  shrunk.didFull = true;
  shrunk.statement = "REPACK (CONCURRENTLY)";
  shrunk.bloatBefore = 37.5;
  shrunk.bloatAfter = 1.2;
  shrunk.blockersSeen[77] = {};
  shrunk.blockersSeen[78] = {};
  shrunk.terminatedPIDs = std::vector<std::int32_t>{78};
  shrunk.partsBefore = db::SizeParts{8 << 20, 1 << 20, 1 << 20};
  shrunk.partsAfter = db::SizeParts{3 << 20, 1 << 20, 0};  // the TOAST part kept its size
  shrunk.deadNotRemovable = 20;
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
                     {"size_parts_before", {{"heap", 8 << 20}, {"toast", 1 << 20}, {"indexes", 1 << 20}}},
                     {"size_parts_after", {{"heap", 3 << 20}, {"toast", 1 << 20}, {"indexes", 0}}},
                     {"space_freed", {{"heap", 5 << 20}, {"toast", 0}, {"indexes", 1 << 20}}},
                     // 37.5 % of 10 MiB promised, 6 MiB freed: 2.25 MiB less than the estimate.
                     {"estimated_recoverable", 3932160},
                     {"estimate_error", 3932160 - 6291456},
                     {"dead_not_removable", 20},
                     {"blockers", 2},
                     {"terminated_pids", {78}},
                     {"error_msg", nullptr},
                     {"skip_reason", nullptr},
                     {"statement", "REPACK (CONCURRENTLY)"},
                     {"online_rewrite_reason", nullptr},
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
                        {"query", "SELECT 1"}}}},
                     {"blocked_by", json::array()}}));

  const json grew = ResultJSON({}, result(VacuumOutcome::Success, 1000, 2000));
  EXPECT_EQ(grew["size_saved"], 0);
  EXPECT_EQ(grew["size_saved_pretty"], "0");
  EXPECT_EQ(grew["action"], "Otimização de tabela");
  EXPECT_TRUE(grew["bloat_before"].is_null());
  EXPECT_TRUE(grew["bloat_after"].is_null());
  EXPECT_TRUE(grew["terminated_pids"].is_null());
  EXPECT_EQ(grew["indexes"], json::array());
  EXPECT_EQ(grew["sessions"], json::array());
  // No statement named, no reason given: both null.
  EXPECT_TRUE(grew["statement"].is_null());
  EXPECT_TRUE(grew["online_rewrite_reason"].is_null());
  auto offline = result(VacuumOutcome::Success, 1000, 500);
  offline.statement = "VACUUM FULL";
  offline.onlineRewriteReason = "tabela UNLOGGED: o servidor só reescreve online tabelas permanentes";
  const json o = ResultJSON({}, offline);
  EXPECT_EQ(o["statement"], "VACUUM FULL");
  EXPECT_EQ(o["online_rewrite_reason"], "tabela UNLOGGED: o servidor só reescreve online tabelas permanentes");
  // Without an estimate or parts there is nothing to set beside the saving.
  EXPECT_TRUE(grew["estimated_recoverable"].is_null());
  EXPECT_TRUE(grew["estimate_error"].is_null());
  EXPECT_TRUE(grew["space_freed"].is_null());
  EXPECT_TRUE(grew["size_parts_before"].is_null());
  EXPECT_TRUE(grew["dead_not_removable"].is_null());

  // Nothing measured after a statement that did not run to its end: the
  // figures after are null, not 0 and not the figures before; nothing was
  // given back.
  auto failed = result(VacuumOutcome::Error, 1000, 0);
  failed.sizeAfter.reset();
  failed.errorMsg = "permission denied";
  const json f = ResultJSON({}, failed);
  EXPECT_EQ(f["outcome"], "ERROR");
  EXPECT_EQ(f["error_msg"], "permission denied");
  EXPECT_TRUE(f["skip_reason"].is_null());
  EXPECT_TRUE(f["size_after"].is_null());
  EXPECT_EQ(f["size_after_pretty"], "");
  EXPECT_TRUE(f["dead_after"].is_null());
  EXPECT_EQ(f["dead_before"], 500);
  EXPECT_EQ(f["dead_eliminated"], 0);
  EXPECT_EQ(f["size_saved"], 0);
  EXPECT_EQ(f["size_saved_pretty"], "0");
  EXPECT_EQ(f["space_freed"], (json{{"heap", 0}, {"toast", 0}, {"indexes", 0}}));

  auto cancelledResult = result(VacuumOutcome::Cancelled, 1000, 0);
  cancelledResult.sizeAfter.reset();
  const json c = ResultJSON({}, cancelledResult);
  EXPECT_EQ(c["outcome"], "CANCELLED");
  EXPECT_TRUE(c["error_msg"].is_null());
  EXPECT_TRUE(c["skip_reason"].is_null());

  auto skipped = result(VacuumOutcome::Skipped, 1000, 0);
  skipped.sizeAfter.reset();
  skipped.skipReason = "sem permissão: somente o dono da tabela (ou do banco de dados) pode executar VACUUM";
  const json k = ResultJSON({}, skipped);
  EXPECT_EQ(k["outcome"], "SKIPPED");
  EXPECT_EQ(k["skip_reason"], *skipped.skipReason);
  EXPECT_TRUE(k["error_msg"].is_null());
  EXPECT_EQ(k["size_saved"], 0);
  EXPECT_EQ(k["size_saved_pretty"], "0");
  EXPECT_TRUE(k["size_after"].is_null());
  EXPECT_TRUE(k["dead_after"].is_null());
  EXPECT_EQ(k["dead_eliminated"], 0);
}

// A statement that completed but whose figures after could not be read
// (the table gone, the measuring session lost): each unread figure and what
// is derived from it is null, never a 0 that reads as a measurement nor a
// saving of the whole table.
TEST(ResultJSON, FiguresThatCouldNotBeReadAreNull) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> before, after, deadAfter;
    json sizeSaved, sizeSavedPretty, deadEliminated;
  };
  const Case cases[] = {
      {"nothing read after", 1000, std::nullopt, std::nullopt, nullptr, nullptr, nullptr},
      {"size read, dead tuples not", 1000, 400, std::nullopt, 600, fmtutil::FmtBytes(600), nullptr},
      {"dead tuples read, size not", 1000, std::nullopt, 10, nullptr, nullptr, 490},
      {"size before unread", std::nullopt, 400, 10, nullptr, nullptr, 490},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = result(VacuumOutcome::Success, 0, 0);
    r.sizeBefore = c.before;
    r.sizeBeforePretty = c.before ? "1000 bytes" : "";
    r.sizeAfter = c.after;
    r.sizeAfterPretty = c.after ? "400 bytes" : "";
    r.deadAfter = c.deadAfter;
    r.didFull = true;
    r.bloatBefore = 40.0;  // bloat_after stays unmeasured: null, not 40
    const json j = ResultJSON({}, r);
    EXPECT_EQ(j["outcome"], "SUCCESS");
    EXPECT_EQ(j["size_before"], c.before ? json(*c.before) : json(nullptr));
    EXPECT_EQ(j["size_after"], c.after ? json(*c.after) : json(nullptr));
    EXPECT_EQ(j["size_after_pretty"], c.after ? "400 bytes" : "");
    EXPECT_EQ(j["dead_after"], c.deadAfter ? json(*c.deadAfter) : json(nullptr));
    EXPECT_EQ(j["size_saved"], c.sizeSaved);
    EXPECT_EQ(j["size_saved_pretty"], c.sizeSavedPretty);
    EXPECT_EQ(j["dead_eliminated"], c.deadEliminated);
    EXPECT_EQ(j["bloat_before"], 40.0);
    EXPECT_TRUE(j["bloat_after"].is_null());
    EXPECT_EQ(vacuum::SizeSaved(r), c.sizeSaved.is_null() ? 0 : c.sizeSaved.get<std::int64_t>());
  }
}

TEST(ResultJSON, AgesAfterUnknownAreNull) {
  const json base = ResultJSON({}, result(VacuumOutcome::Success, 1000, 400));
  const json unknown = WithAgeAfter(base, db::TableAge{});
  EXPECT_TRUE(unknown["xid_age_after"].is_null());
  EXPECT_TRUE(unknown["mxid_age_after"].is_null());
  EXPECT_TRUE(unknown["wraparound_risk_after"].is_null());
  db::TableAge known{.xidAge = 300, .mxidAge = 2, .freezeMaxAge = 200, .multixactFreezeMaxAge = 400};
  known.flagged = db::AgeFlagged(known);
  const json read = WithAgeAfter(base, known);
  EXPECT_EQ(read["xid_age_after"], 300);
  EXPECT_EQ(read["mxid_age_after"], 2);
  EXPECT_EQ(read["wraparound_risk_after"], true);
}

// A table given up: not a success (nothing saved, dead tuples as before),
// and who held it, a session and a prepared transaction, in the shape of the
// session records.
TEST(ResultJSON, BlockedNamesWhoHeldTheTable) {
  auto blocked = result(VacuumOutcome::Blocked, 1000, 0);
  blocked.sizeAfter.reset();
  db::ActivityInfo writer;
  writer.pid = 91;
  writer.usename = "app";
  writer.applicationName = "pedidos";
  writer.clientAddr = "10.0.0.7/32";
  writer.state = "idle in transaction";
  writer.querySnippet = "INSERT INTO t VALUES (1)";
  vacuum::SessionRecord prepared{vacuum::SessionAction::Spared, "transação preparada há 40s", true, {},
                                 db::PreparedXact{"lote-7", "carga", 40, "7301"}};
  blocked.blockedBy = {{vacuum::SessionAction::Spared, "conexão inativa há 35s com escritas pendentes", true, writer},
                       prepared};
  const json j = ResultJSON({}, blocked);
  EXPECT_EQ(j["outcome"], "BLOCKED");
  EXPECT_EQ(j["size_saved"], 0);
  // nothing was measured after a statement that never ran: null, not the figures before
  EXPECT_TRUE(j["size_after"].is_null());
  EXPECT_TRUE(j["dead_after"].is_null());
  EXPECT_EQ(j["dead_eliminated"], 0);
  EXPECT_TRUE(j["error_msg"].is_null());
  EXPECT_EQ(j["blocked_by"], (json{{{"pid", 91},
                                    {"action", "spared"},
                                    {"reason", "conexão inativa há 35s com escritas pendentes"},
                                    {"accepted", true},
                                    {"user", "app"},
                                    {"application", "pedidos"},
                                    {"client_addr", "10.0.0.7/32"},
                                    {"state", "idle in transaction"},
                                    {"query", "INSERT INTO t VALUES (1)"}},
                                   {{"pid", nullptr},
                                    {"action", "spared"},
                                    {"reason", "transação preparada há 40s"},
                                    {"accepted", true},
                                    {"user", "carga"},
                                    {"application", nullptr},
                                    {"client_addr", nullptr},
                                    {"state", "prepared"},
                                    {"query", nullptr},
                                    {"gid", "lote-7"},
                                    {"age_s", 40},
                                    {"xid", "7301"}}}));
  prepared.prepared->ageS.reset();
  EXPECT_TRUE(SessionJSON(prepared)["age_s"].is_null());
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
                         {"reindex_scope", "bloated"},
                         {"never_terminate", false},
                         {"terminate_idle_writers", false},
                         {"online_rewrite", false},
                         {"threshold", 2.5},
                         {"min_dead", 7},
                         {"max_cycles", 3},
                         {"cycles_executed", 0},
                         {"tables_count", 0},
                         {"tables_processed", 0},
                         {"saved_bytes", 0},
                         {"saved_pretty", "0 B"},
                         {"reindex_saved_bytes", 0},
                         {"reindex_saved_pretty", "0 B"},
                         {"db_size_before", "12 MB"},
                         {"db_size_after", "12 MB"},
                         {"db_size_before_bytes", nullptr},
                         {"db_size_after_bytes", nullptr},
                         {"outcome", "completed"},
                         {"error", nullptr},
                         {"blocked_tables", json::array()},
                         {"results", json::array()},
                         {"index_optimizations", json::array()},
                         {"skipped_tables", json::array()},
                         {"wraparound_tables", json::array()},
                         {"wraparound_before", unknownAges},
                         {"wraparound_after", unknownAges}}));
  in.cancelled = true;
  in.savedBytes = 6291456;
  in.indexSavedBytes = 1048576;  // part of the total: the index phase's share
  in.results = {json{{"table", "x"}}};
  in.startedAt = at - std::chrono::milliseconds(83260);
  in.options.targetTable = "public.t";
  in.cancelReason = "user";
  in.cancelMessage = "Operação cancelada pelo usuário.";
  const json cancelled = BuildMaintenanceReport(in, at);
  EXPECT_EQ(cancelled["started_at"], "2026-03-07T14:03:45.740000+00:00");
  EXPECT_EQ(cancelled["finished_at"], "2026-03-07T14:05:09+00:00");
  EXPECT_EQ(cancelled["duration_s"], 83.3);
  EXPECT_EQ(cancelled["target_table"], "public.t");
  EXPECT_EQ(cancelled["cancel_reason"], "user");
  EXPECT_EQ(cancelled["cancel_message"], in.cancelMessage);
  EXPECT_EQ(cancelled["title"], "Manutenção (Cancelada) — loja");
  EXPECT_EQ(cancelled["outcome"], "cancelled");
  EXPECT_EQ(cancelled["saved_pretty"], fmtutil::FmtBytes(6291456));
  EXPECT_EQ(cancelled["reindex_saved_bytes"], 1048576);
  EXPECT_EQ(cancelled["reindex_saved_pretty"], fmtutil::FmtBytes(1048576));
  EXPECT_EQ(cancelled["tables_count"], 1);
  // Beside each size text, its bytes when they were read.
  in.dbSizeBeforeBytes = 12582912;
  in.dbSizeAfterBytes = 11534336;
  const json sized = BuildMaintenanceReport(in, at);
  EXPECT_EQ(sized["db_size_before_bytes"], 12582912);
  EXPECT_EQ(sized["db_size_after_bytes"], 11534336);

  // A size that could not be read at the end is null, never the size at
  // the start; the tables left alone are listed with their reasons.
  in.dbSizeAfter.reset();
  in.skippedTables = {{"\"s\".\"t\"", "sem permissão: o login não tem USAGE no esquema da tabela"},
                      {"\"s\".\"u\"", "a tabela não existe mais"}};
  const json partial = BuildMaintenanceReport(in, at);
  EXPECT_TRUE(partial["db_size_after"].is_null());
  EXPECT_EQ(partial["db_size_before"], "12 MB");
  EXPECT_EQ(partial["skipped_tables"],
            (json{{{"table", "\"s\".\"t\""}, {"reason", "sem permissão: o login não tem USAGE no esquema da tabela"}},
                  {{"table", "\"s\".\"u\""}, {"reason", "a tabela não existe mais"}}}));
  EXPECT_EQ(cancelled["error"], nullptr);

  // A failure says so whatever else happened, with the run_error message;
  // the results recorded until then are kept.
  struct Case {
    const char* what;
    bool cancelled;
  } cases[] = {{"failed", false}, {"cancelled, then failed", true}};
  for (const auto& c : cases) {
    in.cancelled = c.cancelled;
    in.failure = "Falha na execução: conexão com o servidor perdida e não restabelecida: timeout expired";
    const json failed = BuildMaintenanceReport(in, at);
    EXPECT_EQ(failed["outcome"], "failed") << c.what;
    EXPECT_EQ(failed["title"], "Manutenção (Falhou) — loja") << c.what;
    EXPECT_EQ(failed["error"], *in.failure) << c.what;
    EXPECT_EQ(failed["results"], json::array({json{{"table", "x"}}})) << c.what;
    EXPECT_EQ(std::string(ReportOutcome(in)), "failed") << c.what;
  }

  // Tables given up are listed with who held them; the run is still
  // completed, and only what the user asked for shows in the options.
  in.cancelled = false;
  in.failure.reset();
  in.options.terminateIdleWriters = true;
  const json by = json::array({{{"pid", 5}, {"action", "spared"}}});
  in.results = {json{{"table", "a"}, {"outcome", "SUCCESS"}, {"blocked_by", json::array()}},
                json{{"table", "b"}, {"outcome", "BLOCKED"}, {"blocked_by", by}},
                json{{"table", "c"}, {"outcome", "ERROR"}, {"blocked_by", json::array()}},
                json{{"table", "d"}, {"outcome", "BLOCKED"}, {"blocked_by", json::array()}}};
  const json withBlocked = BuildMaintenanceReport(in, at);
  EXPECT_EQ(withBlocked["outcome"], "completed");
  EXPECT_EQ(withBlocked["title"], "Manutenção — loja");
  EXPECT_EQ(withBlocked["terminate_idle_writers"], true);
  EXPECT_EQ(withBlocked["blocked_tables"], (json{{{"table", "b"}, {"blocked_by", by}},
                                                 {{"table", "d"}, {"blocked_by", json::array()}}}));
}

TEST(StripRich, RemovesOnlyStyleTags) {
  // In these cases brackets go when they hold lower-case letters, digits or spaces, with or
  // without a slash or # in front. A capital, a hyphen, an empty pair or a bare [/] stays as it
  // is. Only the form counts, so the index in array[1] is removed too.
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
  // The two labels agree for names with nothing to escape. A quote inside a name is where the
  // styles part: QuoteEscaped writes \" and the qualified name doubles it.
  EXPECT_EQ(EscapedTableLabel("public", "orders"), db::QualifiedName("public", "orders"));
}

TEST(MatchesTarget, EveryAcceptedForm) {
  // The names hold a space, a quote and a backslash, so the accepted forms are four different
  // texts: the qualified name, the escaped label, schema.name as it stands and the bare name. The
  // match is exact: another case, a leading space, the schema alone or an empty target find
  // nothing.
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
  // Same schema and name as t but no qualified name, and the first target is expected to match t
  // only.
  const db::UserTable u{t.schema, t.name, 0, ""};
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesTarget(t, c.target), c.info) << c.target;
    EXPECT_EQ(MatchesTarget(u, c.target), c.user) << c.target;
  }
}

}  // namespace
}  // namespace limpera::run
