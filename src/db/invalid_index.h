#pragma once
// An index PostgreSQL keeps but does not use (pg_index.indisvalid false):
// what an interrupted CREATE INDEX CONCURRENTLY or REINDEX CONCURRENTLY
// leaves behind.
#include <cstdint>
#include <string>

namespace limpera::db {

struct InvalidIndex {
  std::int64_t oid = 0;  // stays the same however the index is renamed
  std::string schema;    // "pg_toast" for an index of the table's TOAST table
  std::string name;
  bool operator==(const InvalidIndex&) const = default;
};

}  // namespace limpera::db
