#include "api/select.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "api/online_rewrite_json.h"
#include "api/reply.h"
#include "db/database_manager.h"
#include "db/online_rewrite.h"
#include "db/server_version.h"
#include "fmtutil/fmtutil.h"
#include "http/body.h"
#include "session/diagnosis_json.h"
#include "api/limits_text.h"
#include "api/measure.h"
#include "fmtutil/trim.h"

namespace limpera::api {
namespace {

using nlohmann::json;
using Diagnosis = session::AppState::Diagnosis;

// What the request asks for, checked against the databases the session
// listed at connect.
struct SelectAsk {
  std::string dbname;
  double threshold = 1.0;    // percent
  std::int64_t minDead = 100;
};

std::expected<SelectAsk, json> readSelectAsk(const json& body, const std::vector<std::string>& databases) {
  SelectAsk ask;
  ask.dbname = fmtutil::TrimSpace(http::BodyStr(body, "dbname", ""));
  if (ask.dbname.empty() || std::find(databases.begin(), databases.end(), ask.dbname) == databases.end()) {
    return std::unexpected(Refusal("Banco de dados inválido."));
  }
  ask.threshold = http::BodyFloat(body, "threshold", 1.0);
  ask.minDead = http::BodyInt(body, "min_dead", 100);
  if (ask.threshold < 0 || ask.minDead < 0) return std::unexpected(Refusal(kNegativeLimits));
  return ask;
}

struct Diagnosed {
  Diagnosis diagnosis;
  std::size_t candidates = 0;      // tables above the threshold
  std::string recoverablePretty;  // for the log line
};

// The candidates' table records, with whether a full run rewrites each
// online when the server was asked.
json tablesJSON(std::span<const db::TableInfo> candidates,
                const std::optional<std::vector<db::RewritePlan>>& rewritePlans) {
  json tables = session::TablesJSON(candidates);
  if (rewritePlans) AddOnlineRewrite(tables, *rewritePlans);
  return tables;
}

// Reads the database's size, its tables above the threshold and their
// bloat estimates on a connection of its own, closed before returning, and
// turns them into the session's records. The error is the reply to send.
std::expected<Diagnosed, json> diagnose(const db::DatabaseManager& mgr, const SelectAsk& ask) {
  auto conn = mgr.Connect(ask.dbname);
  if (!conn) {
    spdlog::info("Falha ao analisar '{}': {}", ask.dbname, conn.error().message);
    return std::unexpected(ConnectionRefusal(conn.error()));
  }
  auto reading = mgr.ReadCandidates(*conn, ask.dbname, kMeasureExtension, ask.threshold / 100.0, ask.minDead);
  if (!reading) {
    conn->Close();
    spdlog::info("Falha ao analisar '{}': {}", ask.dbname, reading.error().message);
    return std::unexpected(Refusal("Falha na análise: " + reading.error().message));
  }
  // Why dead rows would stay whatever a run does; a failure leaves it unknown.
  const auto horizon = mgr.GetHorizon(*conn);
  // Which of them an interrupted rebuild left: unknown (null) when the
  // catalogue cannot be read, which is no reason to refuse the diagnosis.
  std::shared_ptr<const json> invalidIndexes;
  if (auto invalid = mgr.ListInvalidIndexes(*conn)) {
    invalidIndexes = std::make_shared<const json>(session::InvalidIndexesJSON(*invalid));
  } else {
    spdlog::info("Índices inválidos de '{}' não lidos: {}", ask.dbname, invalid.error().message);
  }
  // Which candidates a full run rewrites online: asked of 19 and later only.
  std::optional<std::vector<db::RewritePlan>> rewritePlans;
  if (conn->ServerVersionNum() >= db::kVersion19) {
    std::vector<db::TableInfo> tables;
    for (const auto& e : reading->estimates) tables.push_back(e.table);
    if (auto plans = db::ReadRewritePlans(*conn, db::NameArraysOf(tables))) {
      rewritePlans = std::move(*plans);
    } else {
      spdlog::info("Reescrita online em '{}' não verificada: {}", ask.dbname, plans.error().message);
    }
  }
  conn->Close();
  // The figures are as of the end of the reading: a report saved later, or
  // a page that shows them later, says when they were true.
  const std::string analyzedAt = fmtutil::ISODate(std::chrono::system_clock::now());

  const auto& estimates = reading->estimates;
  const auto aggregate = db::AggregatePotentialFrom(estimates);
  std::vector<db::TableInfo> candidates;
  candidates.reserve(estimates.size());
  for (const auto& e : estimates) candidates.push_back(e.table);
  Diagnosed out;
  out.diagnosis = {.dbname = ask.dbname,
                   .dbSizePretty = reading->databaseSize.pretty,
                   .dbSizeBytes = reading->databaseSize.pretty.empty() ? std::nullopt
                                                                        : std::optional(reading->databaseSize.bytes),
                   .tables = std::make_shared<const json>(tablesJSON(candidates, rewritePlans)),
                   .estimates = std::make_shared<const json>(session::EstimatesJSON(estimates)),
                   .potential = std::make_shared<const json>(session::PotentialJSON(aggregate)),
                   .analyzedAt = analyzedAt,
                   .pgstattuple = reading->extensionSchema.has_value(),
                   .measurements = std::make_shared<const json>(json::object()),
                   // The flagged tables the threshold left out, a group of their own.
                   .wraparound = std::make_shared<const json>(
                       session::WraparoundJSON(reading->databaseAge, reading->wraparound)),
                   .horizon = horizon ? std::make_shared<const json>(
                                            session::HorizonJSON(*horizon, std::chrono::system_clock::now()))
                                      : nullptr,
                   .statisticsReset = std::make_shared<const json>(
                       session::CountersJSON(reading->counters, reading->extensionSchema.has_value())),
                   .invalidIndexes = std::move(invalidIndexes)};
  out.candidates = estimates.size();
  out.recoverablePretty = aggregate.TotalRecoverablePretty();
  return out;
}

json selectReply(const Diagnosis& d, const std::string& pgVersion) {
  return {
      {"ok", true},
      {"dbname", d.dbname},
      {"pg_version", pgVersion},
      {"db_size_pretty", d.dbSizePretty},
      {"db_size_bytes", d.dbSizeBytes ? json(*d.dbSizeBytes) : json(nullptr)},
      {"tables", *d.tables},
      {"estimates", session::EstimatesByTable(*d.estimates)},
      {"potential", *d.potential},
      {"analyzed_at", d.analyzedAt},
      {"pgstattuple", d.pgstattuple},
      {"measurements", d.measurements ? *d.measurements : json::object()},
      {"wraparound", d.wraparound ? *d.wraparound : json(nullptr)},
      {"horizon", d.horizon ? *d.horizon : json(nullptr)},
      {"statistics_reset", d.statisticsReset ? *d.statisticsReset : json(nullptr)},
      {"diagnosis_serial", d.serial},
      {"invalid_indexes", d.invalidIndexes ? *d.invalidIndexes : json(nullptr)},
  };
}

}  // namespace

json ApiSelect(session::AppState& state, const RouteContext& ctx) {
  const session::AppState::Connection connection = state.ConnectionSnapshot();
  if (!connection.db) return Refusal("Conecte-se primeiro.");
  auto ask = readSelectAsk(ctx.body, connection.databases);
  if (!ask) return ask.error();
  auto diagnosed = diagnose(*connection.db, *ask);
  if (!diagnosed) return diagnosed.error();
  // A disconnect or a new connect while the diagnosis ran: the result
  // belongs to a session that is gone and must not become the new one's.
  const auto serial = state.SetDiagnosis(connection.db, diagnosed->diagnosis);
  if (!serial) return Refusal("Conecte-se primeiro.");
  diagnosed->diagnosis.serial = *serial;
  spdlog::info("Análise: db={} tabelas_acima_limiar={} economia_potencial={}", ask->dbname, diagnosed->candidates,
               diagnosed->recoverablePretty);
  return selectReply(diagnosed->diagnosis, connection.pgVersion);
}

}  // namespace limpera::api
