/*
 * Tries numbered names in turn with MoveWithoutReplacing, which tests for a taken name and moves
 * in one call, leaving no gap between check and rename.
 */
#include "platform/set_aside.h"

#include "platform/files.h"

namespace limpera::platform {
namespace {

constexpr int kMaxTries = 100;

}  // namespace

std::expected<std::filesystem::path, std::string> SetAside(const std::filesystem::path& file) {
  for (int n = 1; n <= kMaxTries; ++n) {
    std::filesystem::path target = file;
    target += n == 1 ? ".bad" : ".bad." + std::to_string(n);
    auto moved = MoveWithoutReplacing(file, target);
    // A system error ends the search; false means the name is taken.
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return target;
  }
  return std::unexpected(PathText(file) + ": já há " + std::to_string(kMaxTries) + " cópias guardadas (.bad)");
}

}  // namespace limpera::platform
