#include "platform/set_aside.h"

#include "platform/files.h"
#include "platform/win/wide_text.h"

namespace limpera::platform {
namespace {

constexpr int kMaxTries = 100;

}  // namespace

std::expected<std::filesystem::path, std::string> SetAside(const std::filesystem::path& file) {
  for (int n = 1; n <= kMaxTries; ++n) {
    std::filesystem::path target = file;
    target += n == 1 ? ".bad" : ".bad." + std::to_string(n);
    // Without MOVEFILE_REPLACE_EXISTING an existing name is never replaced;
    // a link is moved as itself.
    if (::MoveFileExW(file.c_str(), target.c_str(), 0)) return target;
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return std::unexpected(PathText(file) + ": " + win::ErrorText(err));
  }
  return std::unexpected(PathText(file) + ": " + win::ErrorText(ERROR_ALREADY_EXISTS));
}

}  // namespace limpera::platform
