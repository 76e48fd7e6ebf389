#include "api/databases.h"

#include <spdlog/spdlog.h>

#include "db/database_manager.h"
#include "fmtutil/fmtutil.h"

namespace limpera::api {

using nlohmann::json;

json ApiDatabases(session::AppState& state, const RouteContext&) {
  std::shared_ptr<const db::DatabaseManager> mgr;
  {
    std::lock_guard lock(state.mu);
    mgr = state.db;
  }
  if (!mgr) return {{"ok", false}, {"error", "Conecte-se primeiro."}};

  auto listed = mgr->ListDatabaseSizes();
  if (!listed) {
    spdlog::info("Falha ao listar bancos: {}", listed.error().message);
    return {{"ok", false}, {"error", db::FriendlyConnError(listed.error())}, {"detail", listed.error().message}};
  }

  std::vector<std::string> names;
  json out = json::array();
  for (const auto& d : *listed) {
    names.push_back(d.name);
    out.push_back({{"name", d.name},
                   {"size_bytes", d.bytes ? json(*d.bytes) : json(nullptr)},
                   {"size_pretty", d.bytes ? fmtutil::FmtBytes(*d.bytes) : std::string()}});
  }
  {
    std::lock_guard lock(state.mu);
    // Only for the session that asked: a connect or disconnect meanwhile
    // has its own list.
    if (state.db == mgr) state.databases = names;
  }
  return {{"ok", true}, {"databases", std::move(out)}};
}

}  // namespace limpera::api
