// Where a download from the window goes.
#include "shell/gtk/download_target.h"

#include <string_view>

#include <glib.h>
#include <glib/gstdio.h>

namespace limpera::shell {

// A CSV the page built itself and offers as a file (the report's export).
// Other data: addresses stay refused.
bool IsPageExport(const char* uri) {
  constexpr std::string_view prefix = "data:text/csv";
  return g_ascii_strncasecmp(uri, prefix.data(), prefix.size()) == 0 &&
         (uri[prefix.size()] == ',' || uri[prefix.size()] == ';');
}

// A download's suggested name as a plain file name: the last path
// component, no control characters, no leading dot (nothing hidden, no
// "." or ".."); a fixed name when nothing is left.
std::string SafeFileName(const char* suggested) {
  std::string name = suggested ? suggested : "";
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  std::string out;
  for (const unsigned char c : name)
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  while (!out.empty() && (out.front() == '.' || out.front() == ' ')) out.erase(0, 1);
  if (out.empty() || !g_utf8_validate(out.c_str(), -1, nullptr)) out = "limpera-download";
  return out;
}

// The folder downloads go to: the user's download folder, or the home
// folder when there is none (or it cannot be made).
std::string DownloadFolder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && *dir && g_mkdir_with_parents(dir, 0700) == 0) return dir;
  return g_get_home_dir();
}

namespace {

bool pathTaken(const std::string& path) {
  GStatBuf st;
  return g_lstat(path.c_str(), &st) == 0;  // a dangling link counts too
}

}  // namespace

// `name` in `folder`, or "stem (n).ext" for the first n that is free: an
// existing file is never written over.
std::string FreePath(const std::string& folder, const std::string& name) {
  auto join = [&](const std::string& file) {
    gchar* p = g_build_filename(folder.c_str(), file.c_str(), nullptr);
    std::string out(p);
    g_free(p);
    return out;
  };
  std::string path = join(name);
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 1; pathTaken(path) && n < 10000; ++n) path = join(stem + " (" + std::to_string(n) + ")" + ext);
  return path;
}

}  // namespace limpera::shell
