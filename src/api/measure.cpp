#include "api/measure.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "api/reply.h"
#include "db/database_manager.h"
#include "db/run_figures.h"
#include "fmtutil/fmtutil.h"
#include "fmtutil/trim.h"
#include "http/body.h"

namespace limpera::api {
namespace {

using nlohmann::json;

constexpr const char* kNotSelected = "Conecte-se e selecione um banco.";
constexpr const char* kNoExtension =
    "A extensão pgstattuple não está instalada neste banco; sem ela só há a estimativa.";

http::Response refuse(int status, const std::string& message) { return WriteJSON(status, Refusal(message)); }

json figure(std::optional<double> v) { return v ? json(*v) : json(nullptr); }

// The figure the page shows for the table: the diagnosis' own estimate when
// the table is one of its candidates.
std::optional<std::optional<double>> diagnosisEstimate(const session::AppState::Diagnosis& d, const std::string& qn) {
  // The two optional layers mean different things. An empty outer one says the table is not
  // listed, so the caller asks the database; an empty inner one says it is listed without a
  // numeric percentage, so the reply carries null and no query is made.
  if (!d.estimates || !d.estimates->is_array()) return std::nullopt;
  for (const auto& e : *d.estimates) {
    if (!e.is_object() || e.value("table", json()) != qn) continue;
    auto it = e.find("bloat_pct");
    if (it == e.end() || !it->is_number()) return std::optional<double>{};
    return std::optional<double>{it->get<double>()};
  }
  return std::nullopt;
}

json measurementJSON(const db::ResolvedTable& t, const db::TupleMeasure& m, std::optional<double> estimate) {
  const auto measured = m.WastedPct();
  json j = json::object();
  j["table"] = db::QualifiedName(t.schema, t.name);
  j["schema"] = t.schema;
  j["name"] = t.name;
  j["exact"] = m.exact;
  j["method"] = m.exact ? "pgstattuple" : "pgstattuple_approx";
  j["measured_at"] = fmtutil::ISODate(std::chrono::system_clock::now());
  j["table_len"] = m.tableLen;
  j["table_len_pretty"] = fmtutil::FmtBytes(m.tableLen);
  j["live_tuple_count"] = m.liveTupleCount;
  j["live_tuple_len"] = m.liveTupleLen;
  j["dead_tuple_count"] = m.deadTupleCount;
  j["dead_tuple_len"] = m.deadTupleLen;
  j["free_space"] = m.freeSpace;
  j["scanned_pct"] = m.scannedPercent;
  j["wasted_bytes"] = m.WastedBytes();
  j["wasted_pretty"] = fmtutil::FmtBytes(m.WastedBytes());
  j["bloat_pct"] = figure(measured);
  j["estimate_bloat_pct"] = figure(estimate);
  std::optional<double> diff;
  // Rounded to one decimal, and positive when the measurement exceeds the estimate: 23.46 against
  // 20.0 gives 3.46, then 34.6, 35 and finally 3.5.
  if (measured && estimate) diff = std::round((*measured - *estimate) * 10.0) / 10.0;
  j["difference_pct"] = figure(diff);
  return j;
}

}  // namespace

http::Response ApiMeasure(session::AppState& state, const RouteContext& ctx) {
  const std::string reference = fmtutil::TrimSpace(http::BodyStr(ctx.body, "table", ""));
  const bool exact = http::BodyBool(ctx.body, "exact", false);
  const session::AppState::Selection sel = state.SelectedDatabase();
  if (!sel.Usable()) return refuse(409, kNotSelected);
  if (reference.empty()) return refuse(400, "Tabela ausente.");

  auto conn = sel.db->Connect(sel.dbname);
  if (!conn) return WriteJSON(502, ConnectionRefusal(conn.error()));
  auto schema = sel.db->ExtensionSchema(*conn, kMeasureExtension);
  if (!schema) return refuse(500, "Falha na medição: " + schema.error().message);
  if (!schema->has_value()) return refuse(409, kNoExtension);

  // Everything the server says about resolving the name is about the name.
  auto table = sel.db->ResolveTable(*conn, reference);
  if (!table) {
    if (table.error().IsConnectionFailure()) return WriteJSON(502, ConnectionRefusal(table.error()));
    return refuse(400, "Nome de tabela inválido: " + table.error().message);
  }
  if (!table->has_value()) return refuse(404, "Tabela não encontrada: " + reference);
  const db::ResolvedTable& t = **table;
  const std::string qn = db::QualifiedName(t.schema, t.name);

  // A table held by a rewrite in progress would keep the request waiting
  // for as long as the rewrite lasts.
  (void)conn->Exec("SET lock_timeout = '5s'");
  auto m = sel.db->MeasureTable(*conn, **schema, t.oid, exact);
  if (!m) {
    const auto& e = m.error();
    if (e.IsConnectionFailure()) return WriteJSON(502, ConnectionRefusal(e));
    switch (e.Condition()) {
      case db::pg::ServerCondition::NoPrivilege:
        return refuse(403, "Sem permissão para medir " + qn + ": " + e.message);
      case db::pg::ServerCondition::LockNotAvailable:
        return refuse(409, "A tabela " + qn + " está bloqueada por outra operação; tente novamente.");
      default:
        return refuse(500, "Falha na medição de " + qn + ": " + e.message);
    }
  }

  const auto fromDiagnosis = diagnosisEstimate(state.DiagnosisSnapshot(), qn);
  const std::optional<double> estimate =
      fromDiagnosis ? *fromDiagnosis : db::TableBloatEstimate(*conn, t.schema, t.name);
  conn->Close();

  json record = measurementJSON(t, *m, estimate);
  const auto serial = state.AddMeasurement(sel.db, sel.dbname, qn, record);
  if (!serial) return refuse(409, kNotSelected);
  spdlog::info("Medição: db={} tabela={} método={} desperdício={}", sel.dbname, qn, record["method"].get<std::string>(),
               record["wasted_pretty"].get<std::string>());
  return WriteJSON(200, json{{"ok", true}, {"measurement", std::move(record)}, {"diagnosis_serial", *serial}});
}

}  // namespace limpera::api
