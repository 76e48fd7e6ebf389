#pragma once
// Recoverable space: one estimate per candidate and their sum.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "db/table_estimate.h"
#include "db/table_info.h"

namespace limpera::db {

struct EstimatedPotential {
  TableInfo table;
  // The heap's share a rewrite frees, percent with one decimal; absent when
  // no estimate could be made.
  std::optional<double> bloatPct;
  // What a rewrite frees in all (heap + TOAST + indexes), and each part;
  // 0 without an estimate.
  std::int64_t recoverableBytes = 0;
  std::int64_t recoverableHeapBytes = 0;
  std::int64_t recoverableToastBytes = 0;
  std::int64_t recoverableIndexBytes = 0;
  RowsBasis rows = RowsBasis::None;  // where the live rows of the estimate came from

  std::string RecoverablePretty() const;  // FmtBytes(RecoverableBytes)
};

// The record of one table's estimate.
EstimatedPotential PotentialOf(TableInfo table, const TableEstimate& estimate);

struct AggregatePotential {
  std::int64_t totalRecoverableBytes = 0;
  int nActionable = 0;               // number of estimates, with or without a figure
  std::optional<double> avgBloatPct; // mean of the present figures, unrounded; absent when none
  // The candidates by free space alone, and what they would give back:
  // what a quick run leaves.
  int nFreeSpace = 0;
  std::int64_t freeSpaceBytes = 0;

  std::string TotalRecoverablePretty() const;  // FmtBytes(TotalRecoverableBytes)
};

// A percent of a size: (bloatPct/100) × sizeBytes in double, truncated
// toward zero; 0 without a figure or without a positive size.
std::int64_t RecoverableBytesFor(std::optional<double> bloatPct, std::int64_t sizeBytes);

AggregatePotential AggregatePotentialFrom(std::span<const EstimatedPotential> estimates);

}  // namespace limpera::db
