/*
 * Serves the report routes through the ReportStore that ForUser gives on each call, and wraps the
 * outcome in an object with "ok". Expected failures are ordinary replies with "ok" false and a
 * message, not exceptions. Saving copies the diagnosis from the session into a snapshot first and
 * writes it with the lock released.
 */
#include "server/api_reports.h"

#include "http/body.h"
#include "reports/analysis_report.h"
#include "reports/report_store.h"
#include "server/trim.h"

namespace limpera::server {
namespace {

using nlohmann::json;

json failure(std::string_view message) { return json{{"ok", false}, {"error", message}}; }

}  // namespace

json apiReports(AppState&, const RouteContext&) {
  return json{{"ok", true}, {"reports", reports::ReportStore::ForUser().listReports()}};
}

json apiReport(AppState&, const RouteContext& ctx) {
  auto doc = reports::ReportStore::ForUser().getReport(ctx.rest);
  if (!doc) return failure("Relatório não encontrado.");
  return json{{"ok", true}, {"report", std::move(*doc)}};
}

json apiReportDelete(AppState&, const RouteContext& ctx) {
  // A missing "id" falls back to "", so it ends in the same reply as a blank one, before the store
  // is touched.
  const std::string id = trimSpace(http::bodyStr(ctx.body, "id", ""));
  if (id.empty()) return failure("ID ausente.");
  if (!reports::ReportStore::ForUser().deleteReport(id)) return failure("Falha ao excluir relatório.");
  return json{{"ok", true}, {"error", nullptr}};
}

json apiAnalysisSave(AppState& state, const RouteContext&) {
  reports::AnalysisSnapshot snap;
  std::shared_ptr<const json> tables, estimates, potential;
  {
    // One lock covers all the copies, so the name, size, lists and time are read at a single
    // moment. Only pointers to the JSON are taken here.
    std::lock_guard lock(state.mu);
    snap.dbname = state.dbname;
    snap.dbSizePretty = state.dbSizePretty;
    tables = state.tables;
    estimates = state.estimates;
    potential = state.potential;
    snap.analyzedAt = state.analyzedAt;
  }
  // The records are never changed once stored; copying them here is
  // outside the lock.
  snap.tables = tables && tables->is_array() ? *tables : json::array();
  // Missing estimates become [], but a missing potential becomes null.
  snap.estimates = estimates && estimates->is_array() ? *estimates : json::array();
  snap.potential = potential ? *potential : json(nullptr);
  auto id = reports::saveAnalysisReport(reports::ReportStore::ForUser(), snap);
  if (!id) return failure(id.error());
  return json{{"ok", true}, {"report_id", *id}};
}

}  // namespace limpera::server
