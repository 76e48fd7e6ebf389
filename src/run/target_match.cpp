/*
 * Compares a target with a table's accepted spellings, trying the forms that need no new string
 * before the escaped label is built.
 */
#include "run/target_match.h"

#include <string>

#include "run/quoted_text.h"

namespace limpera::run {
namespace {

bool matchesPlainForms(std::string_view schema, std::string_view name, std::string_view target) {
  if (target == name) return true;
  // The length test comes first: it keeps the index of the dot in range and stops both parts from
  // overlapping. "public.users" must be 6 + 1 + 5 = 12 long.
  if (target.size() == schema.size() + 1 + name.size() && target.starts_with(schema) &&
      target[schema.size()] == '.' && target.ends_with(name))
    return true;
  return target == EscapedTableLabel(schema, name);
}

}  // namespace

bool MatchesTarget(const db::TableInfo& table, std::string_view target) {
  return target == table.qualifiedName || matchesPlainForms(table.schema, table.name, target);
}

bool MatchesTarget(const db::UserTable& table, std::string_view target) {
  return matchesPlainForms(table.schema, table.name, target);
}

}  // namespace limpera::run
