#include "update/updater_launch.h"

#include "platform/detached_process.h"
#include "platform/files.h"

namespace limpera::update {

std::expected<int, std::string> StartUpdater(const UpdaterLaunch& launch) {
  if (launch.language == platform::ScriptLanguage::WindowsCommand) {
    return platform::SpawnDetached(platform::PathText(launch.interpreter),
                                   {"/d", "/c", ".\\" + platform::PathText(launch.script.filename())},
                                   {.workingDir = launch.script.parent_path(), .environment = launch.environment});
  }
  return platform::SpawnDetached(platform::PathText(launch.interpreter), {platform::PathText(launch.script)},
                                 {.environment = launch.environment});
}

}  // namespace limpera::update
