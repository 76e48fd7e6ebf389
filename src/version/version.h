#pragma once
// The program's one version, shown by --version, the window title, the
// console banner, /api/meta, /api/state and compared by the update check.
#include <string_view>

namespace limpera {
inline constexpr std::string_view kVersion = "1.5.2";
}  // namespace limpera
