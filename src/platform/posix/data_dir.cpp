/*
 * Chooses the folder for the program's data from environment variables, with a path under the home
 * folder as the last resort.
 */
#include "platform/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace limpera::platform {
namespace {

// Gives an empty string for an unset variable, so callers treat unset and empty alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// HOME first; the password database when HOME is unset (a service account).
std::filesystem::path homeDir() {
  if (auto home = env("HOME"); !home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

std::filesystem::path DataDir() {
  // LOCALAPPDATA is asked first and therefore wins when XDG_DATA_HOME is set as well.
  if (auto local = env("LOCALAPPDATA"); !local.empty()) return std::filesystem::path(local) / "limpera";
  if (auto xdg = env("XDG_DATA_HOME"); !xdg.empty()) return std::filesystem::path(xdg) / "limpera";
  return homeDir() / ".local" / "share" / "limpera";
}

}  // namespace limpera::platform
