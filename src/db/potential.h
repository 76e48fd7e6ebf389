#pragma once
// Recoverable space: one estimate per candidate and their sum.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "db/table_info.h"

namespace limpera::db {

struct EstimatedPotential {
  TableInfo table;
  std::optional<double> bloatPct;     // percent, one decimal; absent when no estimate could be made
  std::int64_t recoverableBytes = 0;  // BloatPct/100 × Table.SizeBytes, truncated; 0 without an estimate

  std::string RecoverablePretty() const;  // FmtBytes(RecoverableBytes)
};

struct AggregatePotential {
  std::int64_t totalRecoverableBytes = 0;
  int nActionable = 0;               // number of estimates, with or without a figure
  std::optional<double> avgBloatPct; // mean of the present figures, unrounded; absent when none

  std::string TotalRecoverablePretty() const;  // FmtBytes(TotalRecoverableBytes)
};

// RecoverableBytes for one table: (bloatPct/100) × sizeBytes in double,
// truncated toward zero; 0 without a figure or without a positive size.
std::int64_t RecoverableBytesFor(std::optional<double> bloatPct, std::int64_t sizeBytes);

AggregatePotential AggregatePotentialFrom(std::span<const EstimatedPotential> estimates);

}  // namespace limpera::db
