#include "platform/data_dir.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

namespace limpera::platform {

// LOCALAPPDATA when it is set (so a test or a portable setup can point it
// elsewhere), otherwise the system's own Local AppData folder.
std::filesystem::path DataDir() {
  if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local && *local)
    return std::filesystem::path(local) / L"limpera";
  PWSTR known = nullptr;
  std::filesystem::path out;
  if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known) == S_OK && known)
    out = std::filesystem::path(known) / L"limpera";
  ::CoTaskMemFree(known);
  return out;
}

}  // namespace limpera::platform
