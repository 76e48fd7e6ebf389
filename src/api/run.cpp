#include "api/run.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/reply.h"
#include "http/body.h"
#include "api/limits_text.h"
#include "run/run_cancel.h"
#include "run/run_owner.h"
#include "fmtutil/trim.h"

namespace limpera::api {
namespace {

using nlohmann::json;

constexpr const char* kCancelNotDelivered =
    "Cancelamento registrado, mas a operação em andamento não pôde ser interrompida: ";

constexpr const char* kNeverTerminateNotBool = "never_terminate deve ser true ou false.";
constexpr const char* kTerminateIdleWritersNotBool = "terminate_idle_writers deve ser true ou false.";

// "reindex_scope": absent, "bloated" or "all"; absent when it is anything
// else. True for "all".
std::optional<bool> readReindexAll(const json& body) {
  if (!body.is_object()) return false;
  const auto it = body.find("reindex_scope");
  if (it == body.end()) return false;
  if (!it->is_string()) return std::nullopt;
  const auto& scope = it->get_ref<const std::string&>();
  if (scope == "bloated") return false;
  if (scope == "all") return true;
  return std::nullopt;
}

// "wraparound_tables": absent or an array of non-empty names; nothing else.
std::optional<std::vector<std::string>> readWraparoundTables(const json& body) {
  std::vector<std::string> out;
  if (!body.is_object()) return out;
  const auto it = body.find("wraparound_tables");
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& name : *it) {
    if (!name.is_string()) return std::nullopt;
    std::string trimmed = fmtutil::TrimSpace(name.get<std::string>());
    if (trimmed.empty()) return std::nullopt;
    out.push_back(std::move(trimmed));
  }
  return out;
}

json startRun(session::AppState& state, const RouteContext& ctx) {
  const json& body = ctx.body;
  const auto threshold = http::BodyFloatStrict(body, "threshold", 1.0);
  const auto minDead = http::BodyIntStrict(body, "min_dead", 100);
  const auto maxCycles = http::BodyIntStrict(body, "max_cycles", 10);
  const bool valid = threshold.ok && minDead.ok && maxCycles.ok;
  // A negative limit would select every table, as 0 does, while the user
  // believes something else was asked: refused, with the reason.
  const bool negative = valid && (threshold.value < 0 || minDead.value < 0);

  run::MaintenanceOptions options;
  options.threshold = threshold.value;
  options.minDead = minDead.value;
  options.useFull = !http::BodyBool(body, "quick", false);
  options.reindex = http::BodyBool(body, "reindex", true);
  options.maxCycles = static_cast<int>(std::clamp<std::int64_t>(maxCycles.value, INT_MIN, INT_MAX));
  options.targetTable = fmtutil::TrimSpace(http::BodyStr(body, "table", ""));
  options.neverTerminate = http::BodyBool(body, "never_terminate", false);
  options.terminateIdleWriters = http::BodyBool(body, "terminate_idle_writers", false);
  options.onlineRewrite = http::BodyBool(body, "online_rewrite", false);
  options.reindexAll = readReindexAll(body).value_or(false);
  // A fresh ANALYZE of one table, for an estimate whose statistics are
  // stale: no rewrite, one cycle, no index phase. It needs its table.
  options.analyzeOnly = http::BodyBool(body, "analyze_only", false);
  const bool analyzeWithoutTable = options.analyzeOnly && options.targetTable.empty();
  if (options.analyzeOnly) {
    options.useFull = false;
    options.reindex = false;
    options.maxCycles = 1;
  }
  // The tables at their freeze limit need their rows frozen, not their
  // space back: a plain VACUUM (FREEZE) takes no exclusive lock, and one
  // pass is all that helps (a second one cannot freeze what an old
  // transaction still holds back).
  auto wraparound = readWraparoundTables(body);
  const bool badWraparound = !wraparound || (!wraparound->empty() && (options.analyzeOnly || !options.targetTable.empty()));
  if (wraparound && !wraparound->empty()) {
    options.wraparoundTables = std::move(*wraparound);
    options.useFull = false;
    options.reindex = false;
    options.maxCycles = 1;
  }

  // Taken before the handle is installed: a session not owned by a
  // shared_ptr fails here without leaving a handle behind.
  std::shared_ptr<session::AppState> owner = state.shared_from_this();
  // The refusals come in this order: no database, a run in progress, then
  // the numbers. The slot is claimed only when the numbers are right.
  const char* paramsRefusal =
      !valid || analyzeWithoutTable || badWraparound ? "Parâmetros inválidos." : negative ? kNegativeLimits : nullptr;
  auto handle = paramsRefusal ? nullptr : session::NewRunHandle();
  switch (state.ClaimRun(handle)) {
    case session::AppState::RunSlot::NoDatabase: return Refusal("Conecte-se e selecione um banco.");
    case session::AppState::RunSlot::Busy: return Refusal("Manutenção já em execução.");
    case session::AppState::RunSlot::Free: break;
  }
  if (paramsRefusal) return Refusal(paramsRefusal);
  auto launched = ctx.runs ? ctx.runs->Start(std::move(owner), handle, std::move(options))
                           : std::expected<void, std::string>(std::unexpect, "nenhum executor de manutenção");
  if (!launched) {
    state.ReleaseRun(handle);
    return Refusal("Falha na execução: " + launched.error());
  }
  return json{{"ok", true}};
}

}  // namespace

http::Response ApiRun(session::AppState& state, const RouteContext& ctx) {
  // Unlike the lenient flags, these decide whether sessions may be ended:
  // a value that is not a boolean is not read as false.
  if (ctx.body.is_object()) {
    for (const auto& [key, refusal] : {std::pair{"never_terminate", kNeverTerminateNotBool},
                                       std::pair{"terminate_idle_writers", kTerminateIdleWritersNotBool}}) {
      const auto it = ctx.body.find(key);
      if (it != ctx.body.end() && !it->is_boolean()) return ErrorReply(400, refusal);
    }
  }
  // Which indexes are rebuilt is not guessed from a word it does not know.
  if (!readReindexAll(ctx.body)) return ErrorReply(400, "Parâmetros inválidos.");
  return WriteJSON(200, startRun(state, ctx));
}

json ApiCancel(session::AppState& state, const RouteContext&) {
  const auto handle = state.Run();
  if (!handle) return Refusal("Nada em execução.");
  // Never waits on the network past the cancel's deadline: a server that
  // does not answer leaves the request pending, and the reply says so.
  const auto statement = run::CancelRun(*handle);
  const char* word = run::StatementCancelWord(statement);
  if (statement.error) {
    json refused = Refusal(std::string(kCancelNotDelivered) + *statement.error);
    refused["statement_cancel"] = word;
    return refused;
  }
  return json{{"ok", true},
              {"statement_cancelled", statement.pid != 0 && statement.delivery == db::pg::CancelDelivery::Delivered},
              {"statement_cancel", word}};
}

}  // namespace limpera::api
