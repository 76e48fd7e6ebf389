#pragma once
// Where a download from the window goes: only the page's own CSV export
// becomes one, saved under a plain, unused name in the user's download
// folder.
#include <string>

namespace limpera::shell {

// A "data:text/csv" address (the report's export); any other data: is not.
bool IsPageExport(const char* uri);

// The last path component of `suggested`, without control characters and
// leading dots or spaces; "limpera-download" when nothing usable is left.
std::string SafeFileName(const char* suggested);

// The user's download folder (made if missing), else the home folder.
std::string DownloadFolder();

// `folder`/`name`, or `folder`/"stem (n).ext" for the first n that is free.
std::string FreePath(const std::string& folder, const std::string& name);

}  // namespace limpera::shell
