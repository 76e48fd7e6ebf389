#pragma once
// How the process's memory allocator is set up.

namespace limpera::platform {

// Keeps the allocator to a small, fixed number of memory pools for the
// whole process. The HTTP server grows its worker pool on demand, and with
// the allocator's default of one pool per busy thread (up to eight per
// core) each worker's freed memory stays in a pool of its own: resident
// memory then climbs with every new worker and is never given back, though
// nothing leaks. A user's own setting (MALLOC_ARENA_MAX) is left as it is.
// Call before any thread starts.
void LimitMemoryPools();

}  // namespace limpera::platform
