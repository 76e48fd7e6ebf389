#include "db/potential.h"

#include "fmtutil/fmtutil.h"

namespace limpera::db {

std::string EstimatedPotential::RecoverablePretty() const { return fmtutil::FmtBytes(RecoverableBytes); }

std::string AggregatePotential::TotalRecoverablePretty() const { return fmtutil::FmtBytes(TotalRecoverableBytes); }

std::int64_t RecoverableBytesFor(std::optional<double> bloatPct, std::int64_t sizeBytes) {
  if (!bloatPct || sizeBytes <= 0) return 0;
  return static_cast<std::int64_t>((*bloatPct / 100.0) * static_cast<double>(sizeBytes));
}

AggregatePotential AggregatePotentialFrom(std::span<const EstimatedPotential> estimates) {
  AggregatePotential agg;
  double sum = 0;
  int count = 0;
  for (const auto& e : estimates) {
    agg.TotalRecoverableBytes += e.RecoverableBytes;
    if (e.BloatPct) {
      sum += *e.BloatPct;
      ++count;
    }
  }
  agg.NActionable = static_cast<int>(estimates.size());
  if (count > 0) agg.AvgBloatPct = sum / count;
  return agg;
}

}  // namespace limpera::db
