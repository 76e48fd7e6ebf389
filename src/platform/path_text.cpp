/*
 * Gives a path as UTF-8 bytes in a plain std::string.
 */
#include "platform/files.h"

namespace limpera::platform {

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace limpera::platform
