#pragma once
// The files of the user's data folder the session reads and writes: the
// saved connection and preferences, and the reports. Built once where the
// program starts (app/) from the data folder, or by a test from a folder of
// its own, and handed to the session; endpoints and the run reach them only
// through AppState. Both stores are plain values (a folder and a key
// source) whose operations take no lock, so they are shared by every thread.
#include <filesystem>

#include "reports/report_store.h"
#include "settings/settings_store.h"

namespace limpera::session {

struct Stores {
  settings::SettingsStore settings;
  reports::ReportStore reports;
};

// The stores of a data folder: the settings files and the key that seals
// them in `folder`, the reports in `folder` / "reports". The folder and the
// reports folder are made private (0700, platform::EnsurePrivateFolder)
// here, and again by each store on use; a failure here shows in the
// operations.
Stores StoresIn(const std::filesystem::path& folder);

}  // namespace limpera::session
