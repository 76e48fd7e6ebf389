#pragma once
// Which tables a single-table run names.
#include <string_view>

#include "db/table_info.h"

namespace limpera::run {

// True when `target` equals, byte for byte, one of: the table's
// QualifiedName; EscapedTableLabel(schema, name); schema + "." + name
// unquoted; the bare name. Several tables may match one target.
bool MatchesTarget(const db::TableInfo& table, std::string_view target);

// The same for the full user-table list, which has no QualifiedName of its
// own: the escaped label, schema.name unquoted, or the bare name.
bool MatchesTarget(const db::UserTable& table, std::string_view target);

}  // namespace limpera::run
