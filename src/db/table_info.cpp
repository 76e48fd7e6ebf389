/*
 * Quotes names for SQL text and collects them unquoted as parallel arrays.
 */
#include "db/table_info.h"

namespace limpera::db {

std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    // The extra quote keeps the name from ending early: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string QualifiedName(std::string_view schema, std::string_view name) {
  return QuoteIdent(schema) + "." + QuoteIdent(name);
}

NameArrays NameArraysOf(std::span<const TableInfo> tables) {
  NameArrays out;
  out.schemas.reserve(tables.size());
  out.names.reserve(tables.size());
  for (const auto& t : tables) {
    // Pushing both per table keeps equal indexes on the same table.
    out.schemas.push_back(t.schema);
    out.names.push_back(t.name);
  }
  return out;
}

}  // namespace limpera::db
