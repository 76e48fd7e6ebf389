/*
 * Finds files installed near the program, trying the parent of the executable's folder first: from
 * /a/bin, /a/x wins over /a/bin/x.
 */
#include <system_error>

#include "platform/self_process.h"
#include "platform/shared_module.h"

namespace limpera::platform {

std::filesystem::path ExecutableDir() {
  auto exe = ExecutablePath();
  if (!exe) return {};
  return exe->parent_path();
}

std::optional<std::filesystem::path> FindBesideExecutable(const std::filesystem::path& relative) {
  const auto dir = ExecutableDir();
  if (dir.empty()) return std::nullopt;
  for (const auto& candidate : {dir.parent_path() / relative, dir / relative}) {
    // With an error code, a candidate that cannot be examined is skipped instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace limpera::platform
