/*
 * Makes the data folder and its reports subfolder private, then builds both stores on them.
 */
#include "session/stores.h"

#include "platform/files.h"
#include "platform/protect.h"

namespace limpera::session {

Stores StoresIn(const std::filesystem::path& folder) {
  const auto reportsFolder = folder / "reports";
  // The parent goes first, so reports is handled inside a prepared folder.
  platform::EnsurePrivateFolder(folder);
  platform::EnsurePrivateFolder(reportsFolder);
  return Stores{settings::SettingsStore(folder, platform::Protector(platform::ProtectKeySourceIn(folder))),
                reports::ReportStore(reportsFolder)};
}

}  // namespace limpera::session
