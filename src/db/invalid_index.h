#pragma once
// An index PostgreSQL keeps but does not use (pg_index.indisvalid false):
// what an interrupted CREATE INDEX CONCURRENTLY or REINDEX CONCURRENTLY
// leaves behind, or the copy a concurrent build in progress is making.
#include <cstdint>
#include <string>
#include <string_view>

namespace limpera::db {

struct InvalidIndex {
  std::int64_t oid = 0;  // stays the same however the index is renamed
  std::string schema;    // the index's: "pg_toast" for an index of the table's TOAST table
  std::string name;
  std::string tableSchema;  // the user table it belongs to (for a TOAST index, the TOAST table's owner)
  std::string tableName;
  std::int64_t sizeBytes = 0;
  std::string sizePretty;
  // Named as a concurrent rebuild names its copies ("<base>_ccnew",
  // "<base>_ccold", either with digits after it; <base> cut short when the
  // whole would pass the server's name length), and an index <base> exists
  // on the same relation.
  bool baseExists = false;
  // Another session builds or rebuilds an index of the table (or of its
  // TOAST table) concurrently right now: its copies are its work.
  bool building = false;

  // Left by an interrupted rebuild (this program's, another tool's, one a
  // crash cut short) and nobody's work now: it only costs, and can go.
  bool Leftover() const { return baseExists && !building; }
  bool operator==(const InvalidIndex&) const = default;
};

// "DROP INDEX CONCURRENTLY <schema>.<name>", both quoted (QuoteIdent).
std::string DropIndexStatement(std::string_view schema, std::string_view name);

}  // namespace limpera::db
