/*
 * Creates a folder path level by level, then checks and narrows the last level.
 */
#include "settings/data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/data_dir.h"

namespace limpera::settings {

bool EnsureFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  std::filesystem::path partial;
  for (const auto& part : folder) {
    // For "a/b" this tries "a", then "a/b".
    partial /= part;
    // mkdir applies the umask, which can only remove bits: 0700 stays private.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // EEXIST also comes from a plain file of that name, so the kind is checked here.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Only the owner narrows it: 0755 becomes 0700.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(folder.c_str(), st.st_mode & 0700);
  return true;
}

std::filesystem::path DataDirCreated() {
  auto dir = platform::DataDir();
  EnsureFolder(dir);
  return dir;
}

}  // namespace limpera::settings
