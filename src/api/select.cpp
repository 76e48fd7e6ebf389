#include "api/select.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "api/reply.h"
#include "db/database_manager.h"
#include "fmtutil/fmtutil.h"
#include "http/body.h"
#include "session/diagnosis_json.h"
#include "api/limits_text.h"
#include "fmtutil/trim.h"

namespace limpera::api {
namespace {

using nlohmann::json;

}  // namespace

json ApiSelect(session::AppState& state, const RouteContext& ctx) {
  const session::AppState::Connection connection = state.ConnectionSnapshot();
  const auto& mgr = connection.db;
  const auto& databases = connection.databases;
  if (!mgr) return Refusal("Conecte-se primeiro.");

  const std::string dbname = fmtutil::TrimSpace(http::BodyStr(ctx.body, "dbname", ""));
  if (dbname.empty() || std::find(databases.begin(), databases.end(), dbname) == databases.end()) {
    return Refusal("Banco de dados inválido.");
  }
  const double threshold = http::BodyFloat(ctx.body, "threshold", 1.0);
  const std::int64_t minDead = http::BodyInt(ctx.body, "min_dead", 100);
  if (threshold < 0 || minDead < 0) return Refusal(kNegativeLimits);

  auto conn = mgr->Connect(dbname);
  if (!conn) {
    spdlog::info("Falha ao analisar '{}': {}", dbname, conn.error().message);
    return ConnectionRefusal(conn.error());
  }
  const std::string sizePretty = mgr->GetDatabaseSize(*conn, dbname).pretty;
  auto candidates = mgr->GetTablesNeedingVacuum(*conn, threshold / 100.0, minDead);
  if (!candidates) {
    conn->Close();
    spdlog::info("Falha ao analisar '{}': {}", dbname, candidates.error().message);
    return Refusal("Falha na análise: " + candidates.error().message);
  }
  auto estimates = mgr->EstimatePotential(*conn, *candidates);
  conn->Close();
  // The figures are as of the end of the reading: a report saved later, or
  // a page that shows them later, says when they were true.
  const std::string analyzedAt = fmtutil::ISODate(std::chrono::system_clock::now());

  const auto aggregate = db::AggregatePotentialFrom(estimates);
  auto tablesRec = std::make_shared<const json>(session::TablesJSON(*candidates));
  auto estimatesRec = std::make_shared<const json>(session::EstimatesJSON(estimates));
  auto potentialRec = std::make_shared<const json>(session::PotentialJSON(aggregate));

  // A disconnect or a new connect while the diagnosis ran: the result
  // belongs to a session that is gone and must not become the new one's.
  if (!state.SetDiagnosis(mgr, {dbname, sizePretty, tablesRec, estimatesRec, potentialRec, analyzedAt}))
    return Refusal("Conecte-se primeiro.");

  spdlog::info("Análise: db={} tabelas_acima_limiar={} economia_potencial={}", dbname, candidates->size(),
               aggregate.TotalRecoverablePretty());

  return {
      {"ok", true},
      {"dbname", dbname},
      {"pg_version", connection.pgVersion},
      {"db_size_pretty", sizePretty},
      {"tables", *tablesRec},
      {"estimates", session::EstimatesByTable(*estimatesRec)},
      {"potential", *potentialRec},
      {"analyzed_at", analyzedAt},
  };
}

}  // namespace limpera::api
