#include "api/online_rewrite_json.h"

namespace limpera::api {

void AddOnlineRewrite(nlohmann::json& tables, const std::vector<db::RewritePlan>& plans) {
  if (!tables.is_array() || tables.size() != plans.size()) return;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    auto& record = tables[i];
    if (!record.is_object()) continue;
    record["online_rewrite"] = plans[i].online;
    if (!plans[i].online) record["online_rewrite_reason"] = plans[i].reason;
  }
}

}  // namespace limpera::api
