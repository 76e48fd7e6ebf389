#include "platform/memory_pools.h"

namespace limpera::platform {

// The Windows heap keeps no pool per thread that would hold freed memory
// back: nothing to set up.
void LimitMemoryPools() {}

}  // namespace limpera::platform
