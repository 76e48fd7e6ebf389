#pragma once
// Creating this program's per-user folders.
#include <filesystem>

namespace limpera::settings {

// Creates the folder and every missing parent with permissions 0755 (before
// the umask). True when the folder exists afterwards.
bool EnsureFolder(const std::filesystem::path& folder);

// platform::DataDir(), created when missing; a failure to create it is
// ignored here and shows up when a file in it is written.
std::filesystem::path DataDirCreated();

}  // namespace limpera::settings
