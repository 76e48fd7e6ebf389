#pragma once
// Creating this program's per-user folders. They hold saved passwords,
// reports naming the user's databases and the log, so they are private to
// the user whatever the umask.
#include <filesystem>

namespace limpera::settings {

// Creates the folder and every missing parent with permissions 0700. The
// folder itself, when it already exists with access for group or others
// (made by an earlier version, or by hand), is narrowed to 0700; parents that
// already exist are left as they are. True when the folder exists afterwards.
bool EnsureFolder(const std::filesystem::path& folder);

// platform::DataDir(), created when missing; a failure to create it is
// ignored here and shows up when a file in it is written.
std::filesystem::path DataDirCreated();

}  // namespace limpera::settings
