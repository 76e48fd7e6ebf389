/*
 * Keeps a short history of activity measurements for one database and finds danger that has since
 * passed. Record trims the history as it appends, and Recent scans what is left, judging each
 * sample by IsDangerous when asked.
 */
#include "session/activity_memory.h"

#include <algorithm>


namespace limpera::session {

bool IsDangerous(const ActSample& s) {
  return s.level == "warning" || s.idleInTx > 4 || s.longestXact >= 120 || s.blocked > 0;
}

void ActivityHistory::Record(ActSample s) {
  if (s.dbname != actHistDB) {
    actHist.clear();
    actHistDB = s.dbname;
  }
  // Copied out first, because `s` is moved from on the next line.
  const auto now = s.at;
  actHist.push_back(std::move(s));
  while (!actHist.empty() && now - actHist.front().at > kActHistMaxAge) actHist.pop_front();
  while (actHist.size() > kActHistMaxSamples) actHist.pop_front();
}

std::optional<ActRecent> ActivityHistory::Recent(std::string_view dbname, ActClock::time_point now) const {
  if (dbname != actHistDB || actHist.empty()) return std::nullopt;
  if (IsDangerous(actHist.back())) return std::nullopt;
  std::optional<ActClock::time_point> when;
  int maxXact = 0;
  for (const auto& s : actHist) {
    if (s.at < now - kActDangerWindow) continue;
    // Compares times instead of relying on the order of arrival.
    if (IsDangerous(s) && (!when || s.at > *when)) when = s.at;
    maxXact = std::max(maxXact, s.longestXact);
  }
  if (!when) return std::nullopt;
  return ActRecent{*when, maxXact};
}

}  // namespace limpera::session
