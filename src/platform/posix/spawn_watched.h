#pragma once
// SpawnDetached with a word on how the program ended (Linux side only).
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/detached_process.h"

namespace limpera::platform::posix {

// As SpawnDetached; when the program ends, `onExit` (may be empty) is
// called on the reaping thread with its exit code, 128 + the signal that
// ended it, or -1 when it could not be waited for. An exception from it is
// swallowed.
std::expected<int, std::string> SpawnWatched(const std::string& program, const std::vector<std::string>& args,
                                             std::function<void(int)> onExit, const DetachedOptions& options = {});

}  // namespace limpera::platform::posix
