/*
 * Starts from the compiled-in address; builds with test hooks let non-empty environment variables
 * replace it and set the CA file.
 */
#include "update/endpoint.h"

#include <cstdlib>

namespace limpera::update {

Endpoint ConfiguredEndpoint() {
  Endpoint e;
  e.url = LIMPERA_UPDATE_URL;
#ifdef LIMPERA_UPDATE_TEST_HOOKS
  if (const char* url = std::getenv("LIMPERA_TEST_UPDATE_URL"); url && *url) e.url = url;
  if (const char* ca = std::getenv("LIMPERA_TEST_UPDATE_CA"); ca && *ca) e.caFile = ca;
#endif
  return e;
}

}  // namespace limpera::update
