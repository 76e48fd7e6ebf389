#include "api/reports.h"

#include "api/reply.h"
#include "http/body.h"
#include "reports/analysis_report.h"
#include "reports/report_store.h"
#include "fmtutil/trim.h"

namespace limpera::api {
namespace {

using nlohmann::json;

}  // namespace

json ApiReports(session::AppState& state, const RouteContext&) {
  return json{{"ok", true}, {"reports", state.Reports().ListReports()}};
}

json ApiReport(session::AppState& state, const RouteContext& ctx) {
  auto doc = state.Reports().GetReport(ctx.rest);
  if (!doc) return Refusal("Relatório não encontrado.");
  return json{{"ok", true}, {"report", std::move(*doc)}};
}

json ApiReportDelete(session::AppState& state, const RouteContext& ctx) {
  // A body without an id falls back to "", so it meets the same refusal as an id of spaces only.
  const std::string id = fmtutil::TrimSpace(http::BodyStr(ctx.body, "id", ""));
  if (id.empty()) return Refusal("ID ausente.");
  if (!state.Reports().DeleteReport(id)) return Refusal("Falha ao excluir relatório.");
  return json{{"ok", true}, {"error", nullptr}};
}

json ApiAnalysisSave(session::AppState& state, const RouteContext&) {
  const session::AppState::Diagnosis diag = state.DiagnosisSnapshot();
  reports::AnalysisSnapshot snap;
  snap.dbname = diag.dbname;
  snap.dbSizePretty = diag.dbSizePretty;
  snap.dbSizeBytes = diag.dbSizeBytes;
  snap.analyzedAt = diag.analyzedAt;
  // The records are never changed once stored; copying them here is
  // outside the lock.
  snap.tables = diag.tables && diag.tables->is_array() ? *diag.tables : json::array();
  snap.estimates = diag.estimates && diag.estimates->is_array() ? *diag.estimates : json::array();
  snap.potential = diag.potential ? *diag.potential : json(nullptr);
  snap.measurements = diag.measurements && diag.measurements->is_object() ? *diag.measurements : json::object();
  if (diag.wraparound) snap.wraparound = *diag.wraparound;
  if (diag.horizon) snap.horizon = *diag.horizon;
  if (diag.statisticsReset) snap.statisticsReset = *diag.statisticsReset;
  if (diag.invalidIndexes) snap.invalidIndexes = *diag.invalidIndexes;
  auto id = reports::SaveAnalysisReport(state.Reports(), snap);
  if (!id) return Refusal(id.error());
  return json{{"ok", true}, {"report_id", *id}};
}

}  // namespace limpera::api
