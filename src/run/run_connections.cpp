#include "run/run_connections.h"

#include <future>
#include <system_error>

namespace limpera::run {

std::expected<void, db::pg::Error> RunConnections::Ensure(std::shared_ptr<db::pg::Conn>& conn) const {
  if (conn && db->IsAlive(*conn)) return {};
  conn.reset();
  db::pg::Conn fresh;  // empty: EnsureConnection logs and opens a new one
  const auto role = &conn == &monitor ? db::SessionRole::Monitor : db::SessionRole::Work;
  if (auto ok = db->EnsureConnection(fresh, dbname, role); !ok) return std::unexpected(ok.error());
  conn = std::make_shared<db::pg::Conn>(std::move(fresh));
  if (onOpened) onOpened(role, conn->BackendPID());
  return {};
}

std::expected<void, db::pg::Error> RunConnections::EnsureBoth() {
  std::future<std::expected<void, db::pg::Error>> monitorDone;
  try {
    monitorDone = std::async(std::launch::async, [this] { return Ensure(monitor); });
  } catch (const std::system_error&) {
    // No second thread to be had: one after the other.
    if (auto ok = Ensure(work); !ok) return ok;
    return Ensure(monitor);
  }
  auto workOk = Ensure(work);
  auto monitorOk = monitorDone.get();
  if (!workOk) {
    monitor.reset();
    return workOk;
  }
  return monitorOk;
}

}  // namespace limpera::run
