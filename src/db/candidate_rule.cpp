#include "db/candidate_rule.h"

#include <algorithm>

namespace limpera::db {

bool PassesFreeSpaceRule(std::int64_t recoverableBytes, std::int64_t sizeBytes, double threshold, Confidence confidence) {
  if (confidence == Confidence::Unknown || sizeBytes <= 0) return false;
  const double share = std::max(threshold, kFreeSpaceMinShare);
  return recoverableBytes >= kFreeSpaceMinBytes &&
         static_cast<double>(recoverableBytes) >= share * static_cast<double>(sizeBytes);
}

const char* CandidateReasonText(CandidateReason reason) {
  switch (reason) {
    case CandidateReason::DeadTuples: return "fragmentos";
    case CandidateReason::FreeSpace: return "espaço livre";
    case CandidateReason::None: break;
  }
  return "";
}

}  // namespace limpera::db
