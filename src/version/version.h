#pragma once
// The program's one version, shown by --version, the window title, the
// console banner, /api/meta, /api/state and compared by the update check.
#include <string_view>

namespace limpera {
// Defined in version.cpp, alone in its object file, so a build can link
// another version text without recompiling anything else.
extern const std::string_view kVersion;
}  // namespace limpera
