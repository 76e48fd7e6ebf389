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

// Hands the memory the allocator holds free back to the system: after a
// long run, whose events and records were freed, the process is as small
// as what it keeps. Takes milliseconds; any thread, no lock of the
// caller's held.
void ReleaseFreeMemory();

}  // namespace limpera::platform
