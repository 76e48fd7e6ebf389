#pragma once
// Where this user's limpera data lives: logs, reports, saved settings.
#include <filesystem>

namespace limpera::platform {

// The per-user data folder: $LOCALAPPDATA/limpera when LOCALAPPDATA is set
// and not empty, otherwise $XDG_DATA_HOME/limpera, otherwise
// ~/.local/share/limpera. Only computes the path; creates nothing.
std::filesystem::path DataDir();

}  // namespace limpera::platform
