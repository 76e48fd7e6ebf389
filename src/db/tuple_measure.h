#pragma once
// What the server's tuple-level statistics extension reports about one
// table's heap: its bytes split into live rows, dead rows and free space.
#include <cstdint>
#include <optional>
#include <string>

namespace limpera::db {

// A table named by the user, as the server resolved it in the selected database.
struct ResolvedTable {
  std::int64_t oid = 0;
  std::string schema;
  std::string name;
};

// One reading of a table's heap (main fork only, as the bloat estimate).
// The approximate reading counts pages marked all-visible from the
// visibility map and scans only the rest; the exact one scans every page.
struct TupleMeasure {
  bool exact = false;
  std::int64_t tableLen = 0;        // bytes of the heap
  std::int64_t liveTupleCount = 0;
  std::int64_t liveTupleLen = 0;    // bytes
  std::int64_t deadTupleCount = 0;
  std::int64_t deadTupleLen = 0;    // bytes
  std::int64_t freeSpace = 0;       // bytes
  double scannedPercent = 100;      // pages read; 100 for the exact reading

  // Dead rows plus free space: what a rewrite could give back.
  std::int64_t WastedBytes() const { return deadTupleLen + freeSpace; }
  // WastedBytes as a percent of TableLen, one decimal; absent for an empty heap.
  std::optional<double> WastedPct() const;
};

}  // namespace limpera::db
