#include "platform/mime_types.h"

namespace limpera::platform {

// Windows keeps its media types in the registry, per extension and changed
// by every installed program; the program's own table is used instead.
const MimeTable& SystemMimeTypes() {
  static const MimeTable empty;
  return empty;
}

}  // namespace limpera::platform
