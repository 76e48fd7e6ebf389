#pragma once
// Starting the updater script, detached, in the way its interpreter reads it.
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/self_process.h"

namespace limpera::update {

struct UpdaterLaunch {
  std::filesystem::path interpreter{};  // /bin/sh, or the command interpreter
  platform::ScriptLanguage language = platform::ScriptLanguage::PosixShell;
  std::filesystem::path script{};       // in the update folder
  std::vector<std::pair<std::string, std::string>> environment{};
};

// Starts the script and does not wait for it: "/bin/sh <script>"; on
// Windows "<interpreter> /d /c .\<script's name>" started in the script's
// folder, so its command line names no path of the user's (the
// interpreter's own rules for "/c" lines, not the C runtime's quoting,
// decide how "&", "^", "(", "%" or "!" in one would be read), without the
// interpreter's AutoRun commands. `environment` is set for it. Returns the
// interpreter's pid, or the system's error text.
std::expected<int, std::string> StartUpdater(const UpdaterLaunch& launch);

}  // namespace limpera::update
