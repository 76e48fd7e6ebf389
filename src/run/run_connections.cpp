#include "run/run_connections.h"

namespace limpera::run {

std::expected<void, db::pg::Error> RunConnections::Ensure(std::shared_ptr<db::pg::Conn>& conn) const {
  if (conn && db->IsAlive(*conn)) return {};
  conn.reset();
  db::pg::Conn fresh;  // empty: EnsureConnection logs and opens a new one
  const auto role = &conn == &monitor ? db::SessionRole::Monitor : db::SessionRole::Work;
  if (auto ok = db->EnsureConnection(fresh, dbname, role); !ok) return std::unexpected(ok.error());
  conn = std::make_shared<db::pg::Conn>(std::move(fresh));
  return {};
}

}  // namespace limpera::run
