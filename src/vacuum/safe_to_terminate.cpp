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

}  // namespace

SafetyVerdict IsSafeToTerminate(const db::ActivityInfo& info, std::int64_t idleLimitS) {
  std::string_view state = trimmed(info.state);
  // The longer text when it was read; the snippet otherwise.
  std::string_view query = trimmed(info.queryText ? info.queryText : info.querySnippet);
  std::int64_t age = info.queryAgeS.value_or(0);

  if (state == "idle in transaction (aborted)") return {true, "conexão inativa (abandonada)"};
  if (state == "idle in transaction") {
    // A parked pool connection has written nothing in its transaction; one
    // that has is judged by how long it has been idle.
    if (!info.holdsXid && IsPoolCleanupStatement(query))
      return {true, "conexão de pool inativa (" + trunc30(query) + ")"};
    if (age <= idleLimitS) return {false, "conexão inativa há " + std::to_string(age) + "s (pode estar em uso)"};
    return {true, "conexão inativa há " + std::to_string(age) + "s (abandonada)"};
  }
  if (state == "idle") return {true, "conexão inativa com contenção"};
  if (state == "active") {
    if (info.holdsXid) return {false, kWroteInTransactionReason};
    if (IsUnsafeQuery(query)) return {false, "operação de escrita em andamento"};
    if (info.queryCut) return {false, kCutQueryReason};
    return {true, "operação de leitura em andamento"};
  }
  return {false, "estado não identificado"};
}

}  // namespace limpera::vacuum
