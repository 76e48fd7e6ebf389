#pragma once
// Files compiled into the executable at build time (see cmake/Embed.cmake).
#include <optional>
#include <string_view>
#include <vector>

namespace limpera::frontend {
// The bytes of an embedded file by its path relative to the source tree
// ("frontend/index.html"), or nothing when no such file was embedded.
std::optional<std::string_view> find(std::string_view path);

// The paths of every embedded file, in the order they were embedded.
std::vector<std::string_view> paths();
}  // namespace limpera::frontend
