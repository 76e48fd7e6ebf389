/*
 * Loads /etc/mime.types on first use; a missing file gives an empty table.
 */
#include "platform/mime_types.h"

#include <fstream>

namespace limpera::platform {

const MimeTable& SystemMimeTypes() {
  static const MimeTable table = [] {
    std::ifstream in("/etc/mime.types");
    return ParseMimeTypes(in);
  }();
  return table;
}

}  // namespace limpera::platform
