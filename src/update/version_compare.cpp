/*
 * Compares version texts by number, not by character: VersionParts makes a list of integers from
 * each text and VersionCmp walks both lists to the first difference. Text after a part's leading
 * digits is ignored, so "1.6.0-beta2" equals "1.6.0".
 */
#include "update/version_compare.h"

#include <algorithm>
#include <limits>

namespace limpera::update {

std::vector<long long> VersionParts(std::string_view version) {
  std::vector<long long> parts;
  while (true) {
    const auto dot = version.find('.');
    // Without a further dot this takes the whole remainder. A trailing dot leaves an empty last
    // part: "1." gives 1, 0.
    const std::string_view part = version.substr(0, dot);
    long long n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      // A run of digits too long for the type saturates instead of wrapping.
      if (n > (std::numeric_limits<long long>::max() - (c - '0')) / 10) {
        n = std::numeric_limits<long long>::max();
        continue;
      }
      n = n * 10 + (c - '0');
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

int VersionCmp(std::string_view a, std::string_view b) {
  const auto pa = VersionParts(a);
  const auto pb = VersionParts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const long long x = i < pa.size() ? pa[i] : 0;
    const long long y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace limpera::update
