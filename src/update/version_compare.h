#pragma once
// Ordering of dotted version texts ("1.5.10" is above "1.5.9").
#include <string_view>
#include <vector>

namespace limpera::update {

// Splits at every "."; each part counts by its leading decimal digits (a
// part without them is 0): "1.6.0-beta2" → 1, 6, 0; "beta.2" → 0, 2; "" → 0.
std::vector<long long> VersionParts(std::string_view version);

// −1, 0 or 1 as `a` is below, equal to or above `b`; missing parts count as
// 0, so "1.5" equals "1.5.0".
int VersionCmp(std::string_view a, std::string_view b);

}  // namespace limpera::update
