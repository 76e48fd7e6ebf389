/*
 * Turns mime.types text into a map from dotted lower-case extension to media type.
 */
#include "platform/mime_types.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace limpera::platform {

MimeTable ParseMimeTypes(std::istream& in) {
  MimeTable table;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) {
      std::transform(ext.begin(), ext.end(), ext.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // emplace leaves an existing key alone, so the first line wins; the line "text/html html
      // HTM" adds ".html" and ".htm".
      table.emplace("." + ext, type);
    }
  }
  return table;
}

}  // namespace limpera::platform
