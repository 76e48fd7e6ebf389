#include "vacuum/safe_to_terminate.h"

#include <string_view>

#include "fmtutil/log_text.h"
#include "vacuum/statement_patterns.h"

namespace limpera::vacuum {
namespace {

std::string_view trimmed(const std::optional<std::string>& s) {
  if (!s) return {};
  std::string_view v = *s;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v;
}

// Bytes, not characters; line breaks and other control characters escaped,
// because the reason is written into log lines.
std::string trunc30(std::string_view s) { return fmtutil::LogSafe(s.substr(0, 30)); }

std::string seconds(std::int64_t age) { return std::to_string(age); }

}  // namespace

SafetyVerdict IsSafeToTerminate(const db::ActivityInfo& info, std::int64_t idleLimitS) {
  using R = SafetyRule;
  std::string_view state = trimmed(info.state);
  // The longer text when it was read; the snippet otherwise.
  std::string_view query = trimmed(info.queryText ? info.queryText : info.querySnippet);
  std::int64_t age = info.queryAgeS.value_or(0);

  // Vacuum's own workers: an ordinary one is cancelled by PostgreSQL itself
  // when a lock request waits for it; one that keeps transaction IDs from
  // wrapping around never is, and neither is it here.
  if (info.backendType && *info.backendType == "autovacuum worker") {
    if (query.find("(to prevent wraparound)") != std::string_view::npos)
      return {false, kAntiWraparoundReason, R::AntiWraparoundVacuum};
    return {true, kAutovacuumReason, R::Autovacuum};
  }
  const auto young = [&] {
    return SafetyVerdict{false, "conexão inativa há " + seconds(age) + "s (pode estar em uso)", R::YoungIdleTransaction};
  };
  if (state == "idle in transaction (aborted)") {
    // Aborted past a savepoint, the writes made before it can still be
    // committed after ROLLBACK TO SAVEPOINT: they count as pending.
    if (!info.holdsXid) return {true, "conexão inativa (abandonada)", R::AbortedTransaction};
    if (age <= idleLimitS) return young();
    return {false, kAbortedWithWritesReason, R::AbortedWithWrites, true};
  }
  if (state == "idle in transaction") {
    // A parked pool connection has written nothing in its transaction; one
    // that has is judged by how long it has been idle, and never ended for
    // it while its writes are pending.
    if (!info.holdsXid && IsPoolCleanupStatement(query))
      return {true, "conexão de pool inativa (" + trunc30(query) + ")", R::PoolCleanup};
    if (age <= idleLimitS) return young();
    if (info.holdsXid)
      return {false, "conexão inativa há " + seconds(age) + kPendingWritesSuffix, R::IdleWithPendingWrites, true};
    return {true, "conexão inativa há " + seconds(age) + "s (abandonada)", R::OldIdleTransaction};
  }
  if (state == "idle") return {true, "conexão inativa com contenção", R::Idle};
  if (state == "active") {
    if (info.holdsXid) return {false, kWroteInTransactionReason, R::WroteInTransaction};
    if (IsUnsafeQuery(query)) return {false, "operação de escrita em andamento", R::WritingStatement};
    if (info.queryCut) return {false, kCutQueryReason, R::CutStatement};
    return {true, "operação de leitura em andamento", R::Reading};
  }
  return {false, "estado não identificado", R::UnknownState};
}

SafetyVerdict IsSafeToTerminate(const db::PreparedXact& prepared) {
  std::string reason = "transação preparada";
  if (prepared.ageS) reason += " há " + seconds(*prepared.ageS) + "s";
  reason += " (liberada só por COMMIT PREPARED ou ROLLBACK PREPARED)";
  return {false, std::move(reason), SafetyRule::PreparedTransaction};
}

}  // namespace limpera::vacuum
