/*
 * Lists the databases through the session's current manager, building the reply and the plain list
 * of names in one loop so that both agree, then hands the names back to the session.
 */
#include "api/databases.h"

#include <spdlog/spdlog.h>

#include "api/reply.h"
#include "db/database_manager.h"
#include "fmtutil/fmtutil.h"

namespace limpera::api {

using nlohmann::json;

json ApiDatabases(session::AppState& state, const RouteContext&) {
  const auto mgr = state.Manager();
  if (!mgr) return Refusal("Conecte-se primeiro.");

  auto listed = mgr->ListDatabaseSizes();
  if (!listed) {
    spdlog::info("Falha ao listar bancos: {}", listed.error().message);
    return ConnectionRefusal(listed.error());
  }

  std::vector<std::string> names;
  // Starting from an explicit array makes an empty listing come out as [] instead of null.
  json out = json::array();
  for (const auto& d : *listed) {
    names.push_back(d.name);
    out.push_back({{"name", d.name},
                   {"size_bytes", d.bytes ? json(*d.bytes) : json(nullptr)},
                   {"size_pretty", d.bytes ? fmtutil::FmtBytes(*d.bytes) : std::string()}});
  }
  // Only for the session that asked: a connect or disconnect meanwhile
  // has its own list.
  state.SetDatabases(mgr, std::move(names));
  return {{"ok", true}, {"databases", std::move(out)}};
}

}  // namespace limpera::api
