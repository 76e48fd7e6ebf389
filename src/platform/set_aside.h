#pragma once
// Keeping a damaged file instead of overwriting it: it is moved beside
// itself under a ".bad" name, so the user (or support) can still look at it
// or put it back, and the program goes on as if it were absent.
#include <expected>
#include <filesystem>
#include <string>

namespace limpera::platform {

// Renames `file` to "<file>.bad", or "<file>.bad.2", ".bad.3", … when that
// name is taken: an earlier damaged copy is never replaced. Works on the
// name itself (a link is moved, not what it points to). The new path, or an
// error "<path>: <system error>" (the file then stays where it was).
std::expected<std::filesystem::path, std::string> SetAside(const std::filesystem::path& file);

}  // namespace limpera::platform
