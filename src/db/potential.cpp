#include "db/potential.h"

#include "fmtutil/fmtutil.h"

namespace limpera::db {

std::string EstimatedPotential::RecoverablePretty() const { return fmtutil::FmtBytes(recoverableBytes); }

std::string AggregatePotential::TotalRecoverablePretty() const { return fmtutil::FmtBytes(totalRecoverableBytes); }

EstimatedPotential PotentialOf(TableInfo table, const TableEstimate& estimate) {
  EstimatedPotential out;
  out.table = std::move(table);
  out.bloatPct = estimate.bloatPct;
  if (estimate.bloatPct) {
    out.recoverableHeapBytes = estimate.heapBytes;
    out.recoverableToastBytes = estimate.toastBytes;
    out.recoverableIndexBytes = estimate.indexBytes;
    out.recoverableBytes = estimate.TotalBytes();
  }
  out.rows = estimate.rows;
  return out;
}

std::int64_t RecoverableBytesFor(std::optional<double> bloatPct, std::int64_t sizeBytes) {
  if (!bloatPct || sizeBytes <= 0) return 0;
  // 12.5 percent of 1001 bytes is 125.125, which becomes 125.
  return static_cast<std::int64_t>((*bloatPct / 100.0) * static_cast<double>(sizeBytes));
}

AggregatePotential AggregatePotentialFrom(std::span<const EstimatedPotential> estimates) {
  AggregatePotential agg;
  double sum = 0;
  int count = 0;
  for (const auto& e : estimates) {
    agg.totalRecoverableBytes += e.recoverableBytes;
    if (e.table.candidateReason == CandidateReason::FreeSpace) {
      ++agg.nFreeSpace;
      agg.freeSpaceBytes += e.recoverableBytes;
    }
    if (e.bloatPct) {
      sum += *e.bloatPct;
      ++count;
    }
  }
  agg.nActionable = static_cast<int>(estimates.size());
  if (count > 0) agg.avgBloatPct = sum / count;
  return agg;
}

}  // namespace limpera::db
