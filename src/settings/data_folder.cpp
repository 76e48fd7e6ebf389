#include "settings/data_folder.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/data_dir.h"

namespace limpera::settings {

bool EnsureFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec);
}

std::filesystem::path DataDirCreated() {
  auto dir = platform::DataDir();
  EnsureFolder(dir);
  return dir;
}

}  // namespace limpera::settings
