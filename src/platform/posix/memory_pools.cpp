#include "platform/memory_pools.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace limpera::platform {

namespace {
// Two: under a soak of 20 polling clients resident memory stays flat with
// two pools, where with the default it kept climbing.
constexpr int kMemoryPools = 2;
}  // namespace

void LimitMemoryPools() {
#if defined(__GLIBC__)
  if (const char* own = std::getenv("MALLOC_ARENA_MAX"); own && *own) return;
  ::mallopt(M_ARENA_MAX, kMemoryPools);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace limpera::platform
