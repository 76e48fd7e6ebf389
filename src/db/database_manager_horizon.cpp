// What holds back the xmin horizon of the connection's database.
#include <algorithm>

#include "db/database_manager.h"
#include "db/horizon_sql.h"
#include "db/pg_fields.h"

namespace limpera::db {
namespace {

std::optional<HolderKind> kindOf(const std::string& key) {
  if (key == "session") return HolderKind::Session;
  if (key == "slot") return HolderKind::Slot;
  if (key == "prepared") return HolderKind::Prepared;
  if (key == "standby") return HolderKind::Standby;
  return std::nullopt;
}

}  // namespace

std::optional<Horizon> DatabaseManager::GetHorizon(pg::Conn& conn, std::chrono::seconds minAge) const {
  auto r = conn.Exec(sql::kHorizon, pg::Params(static_cast<double>(minAge.count())));
  if (!r) return std::nullopt;
  pg::Fields fields(*r);
  Horizon out;
  for (int i = 0; i < fields.Rows(); ++i) {
    using OptInt = std::optional<std::int64_t>;
    using OptText = std::optional<std::string>;
    auto f = fields.Row(i);
    out.complete = f.Get<std::optional<bool>>("sees_all").value_or(false);
    out.deadRowsUnknown = f.Get<std::optional<std::int64_t>>("dead_rows_unknown").value_or(0);
    const auto kind = f.Get<OptText>("kind");
    if (f.Failure()) return std::nullopt;
    if (!kind) continue;  // the row of a horizon nothing holds
    const auto k = kindOf(*kind);
    if (!k) continue;
    HorizonHolder h;
    h.kind = *k;
    h.pid = f.Get<std::optional<std::int32_t>>("pid");
    h.user = f.Get<OptText>("user_name").value_or("");
    h.application = f.Get<OptText>("application").value_or("");
    h.client = f.Get<OptText>("client").value_or("");
    h.state = f.Get<OptText>("state").value_or("");
    h.name = f.Get<OptText>("name").value_or("");
    h.xminAge = f.Get<OptInt>("xmin_age");
    h.xidAge = f.Get<OptInt>("xid_age");
    h.catalogXminAge = f.Get<OptInt>("catalog_xmin_age");
    h.since = f.Get<std::optional<pg::TimePoint>>("since");
    h.active = f.Get<std::optional<bool>>("active");
    h.catalogOnly = f.Get<std::optional<bool>>("catalog_only").value_or(false);
    h.deadRowsHeld = f.Get<OptInt>("dead_rows_held");
    if (f.Failure()) return std::nullopt;
    out.deadRowsHeld = std::max(out.deadRowsHeld, h.deadRowsHeld.value_or(0));
    const auto age = std::max(h.xminAge.value_or(0), h.xidAge.value_or(0));
    if ((h.xminAge || h.xidAge) && (!out.xminAge || age > *out.xminAge)) out.xminAge = age;
    out.holders.push_back(std::move(h));
  }
  return out;
}

}  // namespace limpera::db
