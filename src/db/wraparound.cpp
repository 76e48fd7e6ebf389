/*
 * Compares transaction and multixact ages with their limits and words the result as a verdict with
 * a reason. AssessWraparound tests the gravest conditions first and returns at the first match, so
 * the order of its checks is the order of precedence.
 */
#include "db/wraparound.h"

#include <fmt/format.h>

namespace limpera::db {
namespace {

bool reached(const std::optional<std::int64_t>& age, const std::optional<std::int64_t>& limit) {
  // Equality counts as reached; an absent side gives false.
  return age && limit && *age >= *limit;
}

// 1234567 → "1.234.567", as the page's Portuguese writes numbers.
std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in where the digits left are a multiple of three: for 1234567, before the 2 and
    // the 5.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Multiplying first keeps the integer division from giving 0 below the limit. The result is cut
// down: 2000000000 gives 93.
int percentOfLimit(std::int64_t age) { return static_cast<int>(age * 100 / kXidHardLimit); }

}  // namespace

bool AgeFlagged(const TableAge& age) {
  return reached(age.xidAge, age.freezeMaxAge) || reached(age.mxidAge, age.multixactFreezeMaxAge);
}

WrapAssessment AssessWraparound(const DatabaseAge& a) {
  // When both ages are critical, only the transaction age is named in the reason.
  if (a.xidAge && *a.xidAge >= kXidCriticalAge)
    return {WrapVerdict::Critical, fmt::format("idade das transações {} — {}% do limite de 2³¹", grouped(*a.xidAge),
                                               percentOfLimit(*a.xidAge))};
  if (a.mxidAge && *a.mxidAge >= kXidCriticalAge)
    return {WrapVerdict::Critical, fmt::format("idade dos multixacts {} — {}% do limite de 2³¹", grouped(*a.mxidAge),
                                               percentOfLimit(*a.mxidAge))};
  if (reached(a.xidAge, a.freezeMaxAge))
    return {WrapVerdict::Attention, fmt::format("idade das transações {} ≥ autovacuum_freeze_max_age ({})",
                                                grouped(*a.xidAge), grouped(*a.freezeMaxAge))};
  if (reached(a.mxidAge, a.multixactFreezeMaxAge))
    return {WrapVerdict::Attention, fmt::format("idade dos multixacts {} ≥ autovacuum_multixact_freeze_max_age ({})",
                                                grouped(*a.mxidAge), grouped(*a.multixactFreezeMaxAge))};
  // A table can have a lower limit of its own, so it may be flagged while the database ages are
  // still under the server's limits.
  if (a.flaggedTables && *a.flaggedTables > 0)
    return {WrapVerdict::Attention,
            fmt::format("{} tabela(s) no limite de congelamento da própria tabela", *a.flaggedTables)};
  // Comes after the checks that can decide without this age, and guards the dereferences below.
  if (!a.xidAge) return {WrapVerdict::Unknown, "idade das transações indisponível"};
  if (a.freezeMaxAge)
    return {WrapVerdict::Ok, fmt::format("idade das transações {} abaixo de autovacuum_freeze_max_age ({})",
                                         grouped(*a.xidAge), grouped(*a.freezeMaxAge))};
  // With no freeze limit known, the age is set against the hard limit instead.
  return {WrapVerdict::Ok, fmt::format("idade das transações {} — {}% do limite de 2³¹", grouped(*a.xidAge),
                                       percentOfLimit(*a.xidAge))};
}

const char* VerdictText(WrapVerdict v) {
  switch (v) {
    case WrapVerdict::Ok: return "ok";
    case WrapVerdict::Attention: return "atenção";
    case WrapVerdict::Critical: return "crítico";
    case WrapVerdict::Unknown: break;
  }
  return "";
}

}  // namespace limpera::db
