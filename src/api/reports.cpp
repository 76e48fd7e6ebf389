#include "api/reports.h"

#include "http/body.h"
#include "reports/analysis_report.h"
#include "reports/report_store.h"
#include "fmtutil/trim.h"

namespace limpera::api {
namespace {

using nlohmann::json;

json failure(std::string_view message) { return json{{"ok", false}, {"error", message}}; }

}  // namespace

json ApiReports(session::AppState&, const RouteContext&) {
  return json{{"ok", true}, {"reports", reports::ReportStore::ForUser().ListReports()}};
}

json ApiReport(session::AppState&, const RouteContext& ctx) {
  auto doc = reports::ReportStore::ForUser().GetReport(ctx.rest);
  if (!doc) return failure("Relatório não encontrado.");
  return json{{"ok", true}, {"report", std::move(*doc)}};
}

json ApiReportDelete(session::AppState&, const RouteContext& ctx) {
  const std::string id = fmtutil::TrimSpace(http::BodyStr(ctx.body, "id", ""));
  if (id.empty()) return failure("ID ausente.");
  if (!reports::ReportStore::ForUser().DeleteReport(id)) return failure("Falha ao excluir relatório.");
  return json{{"ok", true}, {"error", nullptr}};
}

json ApiAnalysisSave(session::AppState& state, const RouteContext&) {
  reports::AnalysisSnapshot snap;
  std::shared_ptr<const json> tables, estimates, potential;
  {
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
  snap.estimates = estimates && estimates->is_array() ? *estimates : json::array();
  snap.potential = potential ? *potential : json(nullptr);
  auto id = reports::SaveAnalysisReport(reports::ReportStore::ForUser(), snap);
  if (!id) return failure(id.error());
  return json{{"ok", true}, {"report_id", *id}};
}

}  // namespace limpera::api
