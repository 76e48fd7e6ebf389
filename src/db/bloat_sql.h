#pragma once
// The pieces of the bloat estimate that more than one statement computes,
// kept in one place so every statement gives bit for bit the same figure.
// Internal to db/.
#include <optional>
#include <string>

#include "db/pg_result.h"

namespace limpera::db::sql {

// The estimate for one table from t.relpages, t.reltuples, t.fillfactor,
// st.sum_width, st.n_cols and the block size. NULL without pages, tuples or
// any visible column statistics (and for a missing t).
inline constexpr const char* kBloatExpr =
    "CASE WHEN t.relpages = 0 OR t.reltuples = 0 OR st.n_cols = 0 THEN NULL "
    "ELSE ROUND( (100 * (1 - (t.reltuples * (23 + 4 + COALESCE(st.sum_width, 0) "
    "+ CASE WHEN st.n_cols > 8 THEN CEIL(st.n_cols / 8.0) ELSE 0 END)) "
    "/ (t.fillfactor / 100.0 * current_setting('block_size')::int * t.relpages)))::numeric, 1) END";

// The columns of t, read from pg_class c.
inline constexpr const char* kTableColumns =
    "c.relpages, c.reltuples, "
    "COALESCE(substring(array_to_string(c.reloptions, ',') from 'fillfactor=(\\d+)')::int, 100) AS fillfactor";

// The estimate of one table named by $1 (schema) and $2 (name): one row,
// its column NULL without an estimate; no row for a missing table.
const std::string& OneTableBloatSQL();

// The figure of OneTableBloatSQL's reply, clamped; none without a row or
// an estimate.
std::optional<double> OneTableBloatOf(const pg::Result& r);

// The figure as reported: a negative one means the rows need more room
// than the pages hold, which is no bloat at all.
inline std::optional<double> ClampBloat(std::optional<double> v) {
  if (!v) return std::nullopt;
  return *v < 0 ? 0.0 : *v;
}

}  // namespace limpera::db::sql
