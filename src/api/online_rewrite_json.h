#pragma once
// The diagnosis says which candidates a full run would rewrite online: each
// table record gets "online_rewrite" (and, when false, the Portuguese
// "online_rewrite_reason"). Only servers that can rewrite online are asked;
// before 19 the records stay as they are.
#include <expected>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/online_rewrite.h"

namespace limpera::api {

// The plans, one per record in the same order, written into `tables` (a
// JSON array of table records); a count that does not match changes
// nothing.
void AddOnlineRewrite(nlohmann::json& tables, const std::vector<db::RewritePlan>& plans);

}  // namespace limpera::api
