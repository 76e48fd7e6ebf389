#include "db/table_shape.h"

#include <fmt/format.h>

namespace limpera::db {
namespace {

template <class T>
using Array = std::vector<std::optional<T>>;

// The per-attribute arrays side by side: one ColumnShape per attribute,
// in attnum order whatever order the arrays came in.
std::expected<std::vector<ColumnShape>, pg::Error> columnsOf(pg::RowFields& f) {
  const auto attnum = f.Get<Array<std::int32_t>>("col_attnum");
  const auto align = f.Get<Array<std::string>>("col_align");
  const auto length = f.Get<Array<std::int32_t>>("col_len");
  const auto storage = f.Get<Array<std::string>>("col_storage");
  const auto dropped = f.Get<Array<bool>>("col_dropped");
  const auto width = f.Get<Array<std::int32_t>>("col_width");
  const auto nullFrac = f.Get<Array<double>>("col_null_frac");
  const auto nDistinct = f.Get<Array<double>>("col_n_distinct");
  if (f.Failure()) return std::unexpected(*f.Failure());
  const std::size_t n = align.size();
  if (attnum.size() != n || length.size() != n || storage.size() != n || dropped.size() != n || width.size() != n ||
      nullFrac.size() != n || nDistinct.size() != n) {
    return std::unexpected(pg::ClientError(fmt::format("column arrays of different lengths ({} attributes)", n)));
  }
  // Attributes are numbered 1 to n without a gap (a dropped one keeps its number).
  std::vector<ColumnShape> out(n);
  std::vector<bool> seen(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (!attnum[i] || *attnum[i] < 1 || static_cast<std::size_t>(*attnum[i]) > n || seen[*attnum[i] - 1]) {
      return std::unexpected(pg::ClientError(fmt::format("attribute numbers that are not 1 to {}", n)));
    }
    seen[*attnum[i] - 1] = true;
    ColumnShape& c = out[static_cast<std::size_t>(*attnum[i] - 1)];
    c.align = align[i] && !align[i]->empty() ? align[i]->front() : 'i';
    c.length = length[i].value_or(-1);
    c.plainStorage = storage[i] && *storage[i] == "p";
    c.dropped = dropped[i].value_or(false);
    c.avgWidth = width[i];
    c.nullFrac = nullFrac[i].value_or(0);
    c.nDistinct = nDistinct[i];
  }
  return out;
}

}  // namespace

std::expected<TableShapeRow, pg::Error> ReadTableShape(pg::RowFields f) {
  TableShapeRow s;
  s.relid = f.Get<std::int64_t>("relid");
  s.blockSize = f.Get<std::int32_t>("block_size");
  s.fillfactor = f.Get<std::int32_t>("fillfactor");
  s.reltuples = f.Get<std::optional<double>>("reltuples").value_or(-1);
  s.heapBytes = f.Get<std::optional<std::int64_t>>("heap_bytes").value_or(0);
  s.heapMapBytes = f.Get<std::optional<std::int64_t>>("heap_map_bytes").value_or(0);
  s.nLiveTup = f.Get<std::optional<std::int64_t>>("n_live_tup").value_or(0);
  s.nDeadTup = f.Get<std::optional<std::int64_t>>("n_dead_tup").value_or(0);
  s.nModSinceAnalyze = f.Get<std::optional<std::int64_t>>("n_mod_since_analyze").value_or(0);
  s.countersSeenMaintenance = f.Get<std::optional<bool>>("counters_seen_maintenance").value_or(false);
  s.toastBytes = f.Get<std::optional<std::int64_t>>("toast_bytes");
  s.toastIndexBytes = f.Get<std::optional<std::int64_t>>("toast_index_bytes");
  s.toastLiveTup = f.Get<std::optional<std::int64_t>>("toast_live_tup");
  s.toastDeadTup = f.Get<std::optional<std::int64_t>>("toast_dead_tup").value_or(0);
  s.toastReltuples = f.Get<std::optional<double>>("toast_reltuples");
  s.nColumns = f.Get<std::optional<std::int64_t>>("n_columns").value_or(0);
  s.nColumnStats = f.Get<std::optional<std::int64_t>>("n_column_stats").value_or(0);
  s.columnsReadable = f.Get<std::optional<bool>>("columns_readable");
  if (f.Failure()) return std::unexpected(*f.Failure());
  auto columns = columnsOf(f);
  if (!columns) return std::unexpected(columns.error());
  s.columns = std::move(*columns);
  if (s.blockSize <= 0) return std::unexpected(pg::ClientError(fmt::format("block size {}", s.blockSize)));
  return s;
}

std::expected<std::vector<IndexShapeRow>, pg::Error> ReadIndexShapes(const pg::Result& result) {
  pg::Fields fields(result);
  std::vector<IndexShapeRow> out;
  out.reserve(static_cast<std::size_t>(fields.Rows()));
  for (int i = 0; i < fields.Rows(); ++i) {
    auto f = fields.Row(i);
    IndexShapeRow x;
    x.relid = f.Get<std::int64_t>("relid");
    x.indexrelid = f.Get<std::int64_t>("indexrelid");
    x.amName = f.Get<std::string>("am_name");
    x.unique = f.Get<bool>("is_unique");
    x.valid = f.Get<bool>("is_valid");
    x.nAttributes = f.Get<std::int32_t>("n_attributes");
    x.nKeyAttributes = f.Get<std::int32_t>("n_key_attributes");
    for (const auto& a : f.Get<Array<std::int32_t>>("attnums")) x.attnums.push_back(a.value_or(0));
    x.partial = f.Get<bool>("is_partial");
    x.reltuples = f.Get<std::optional<double>>("reltuples").value_or(-1);
    x.relpages = f.Get<std::optional<std::int64_t>>("relpages").value_or(0);
    x.fillfactor = f.Get<std::int32_t>("fillfactor");
    x.deduplicateItems = f.Get<bool>("deduplicate_items");
    x.equalImage = f.Get<bool>("equal_image");
    if (f.Failure()) return std::unexpected(*f.Failure());
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace limpera::db
