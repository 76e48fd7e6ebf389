#include "version/version.h"

#ifndef LIMPERA_VERSION_TEXT
#define LIMPERA_VERSION_TEXT "1.5.2"
#endif

namespace limpera {
const std::string_view kVersion = LIMPERA_VERSION_TEXT;
}  // namespace limpera
