#include "db/horizon.h"

#include <map>

#include <fmt/format.h>

namespace limpera::db {
namespace {

// "1 sessão", "2 sessões", …
std::string counted(int n, HolderKind kind) {
  switch (kind) {
    case HolderKind::Session: return fmt::format("{} {}", n, n == 1 ? "sessão" : "sessões");
    case HolderKind::Slot: return fmt::format("{} {}", n, n == 1 ? "slot de replicação" : "slots de replicação");
    case HolderKind::Prepared:
      return fmt::format("{} {}", n, n == 1 ? "transação preparada" : "transações preparadas");
    case HolderKind::Standby: return fmt::format("{} {}", n, n == 1 ? "réplica" : "réplicas");
  }
  return {};
}

// 1234567 → "1.234.567", as the page writes counts.
std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace

const char* HolderKindText(HolderKind kind) {
  switch (kind) {
    case HolderKind::Session: return "sessão";
    case HolderKind::Slot: return "slot de replicação";
    case HolderKind::Prepared: return "transação preparada";
    case HolderKind::Standby: return "réplica";
  }
  return "";
}

const char* HolderKindKey(HolderKind kind) {
  switch (kind) {
    case HolderKind::Session: return "session";
    case HolderKind::Slot: return "slot";
    case HolderKind::Prepared: return "prepared";
    case HolderKind::Standby: return "standby";
  }
  return "";
}

constexpr const char* kHiddenHolders =
    "O login não vê as transações das sessões de outros usuários (precisa de pg_read_all_stats): o que retém o "
    "horizonte de limpeza pode não aparecer.";

std::string HorizonSummary(const Horizon& h) {
  if (h.holders.empty()) return h.complete ? std::string() : std::string(kHiddenHolders);
  const std::string hidden = h.complete ? "" : std::string(" ") + kHiddenHolders;
  std::map<HolderKind, int> counts;
  for (const auto& x : h.holders) ++counts[x.kind];
  std::string who;
  std::size_t i = 0;
  for (const auto& [kind, n] : counts) {
    if (i > 0) who += i + 1 == counts.size() ? " e " : ", ";
    who += counted(n, kind);
    ++i;
  }
  if (h.deadRowsHeld <= 0) {
    return fmt::format("O horizonte de limpeza (xmin) está retido por {}: as linhas que morrerem enquanto isso durar "
                       "não poderão ser removidas.{}",
                       who, hidden);
  }
  return fmt::format("O horizonte de limpeza (xmin) está retido por {}: cerca de {} linhas mortas não podem ser "
                     "removidas enquanto isso durar — VACUUM, VACUUM FULL e REINDEX CONCURRENTLY rodam, demoram e "
                     "não as removem.{}",
                     who, grouped(h.deadRowsHeld), hidden);
}

}  // namespace limpera::db
