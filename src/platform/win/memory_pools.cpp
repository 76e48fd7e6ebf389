#include "platform/memory_pools.h"

namespace limpera::platform {

// The Windows heap keeps no pool per thread that would hold freed memory
// back: nothing to set up.
void LimitMemoryPools() {}

// The Windows heap gives back whole free regions by itself.
void ReleaseFreeMemory() {}

}  // namespace limpera::platform
