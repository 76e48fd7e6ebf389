#include "run/run_connections.h"

#include <future>
#include <system_error>

namespace limpera::run {
namespace {

constexpr const char* kRunCut = "a execução foi interrompida pelo encerramento do programa";
constexpr const char* kPathLost = "o servidor parou de responder à conexão de monitoramento";
constexpr const char* kNoReopen = "a execução está sendo encerrada; nenhuma conexão é reaberta";

}  // namespace

db::pg::SessionWatch RunConnections::watchFor(db::SessionRole role) const {
  db::pg::SessionWatch w;
  if (cut) w.giveUpWhen.push_back({cut, kRunCut});
  w.giveUpWhen.push_back({path_, kPathLost});
  if (role == db::SessionRole::Monitor) {
    w.silenceLimit = silenceLimit;
    w.onSilence = path_;
  }
  return w;
}

void RunConnections::renewPathIfLost() const {
  // The sessions watching the closed one have given up (or will, at their
  // next statement): what is opened from here on belongs to a new pair.
  if (path_->Closed()) path_ = std::make_shared<sync::OnceSignal>();
}

std::expected<db::pg::Conn, db::pg::Error> RunConnections::Open(db::SessionRole role) {
  if (stop.stop_requested())
    return std::unexpected(db::pg::Error{db::pg::ErrorKind::Connection, kNoReopen, {}});
  return db->Connect(dbname, role, watchFor(role));
}

std::expected<void, db::pg::Error> RunConnections::ensureOne(std::shared_ptr<db::pg::Conn>& conn,
                                                             db::SessionRole role) const {
  if (conn && db->IsAlive(*conn)) return {};
  conn.reset();
  if (stop.stop_requested())
    return std::unexpected(db::pg::Error{db::pg::ErrorKind::Connection, kNoReopen, {}});
  db::pg::Conn fresh;  // empty: EnsureConnection logs and opens a new one
  if (auto ok = db->EnsureConnection(fresh, dbname, role, watchFor(role)); !ok) return std::unexpected(ok.error());
  conn = std::make_shared<db::pg::Conn>(std::move(fresh));
  if (onOpened) onOpened(role, conn->BackendPID());
  return {};
}

std::expected<void, db::pg::Error> RunConnections::Ensure(std::shared_ptr<db::pg::Conn>& conn) const {
  renewPathIfLost();
  return ensureOne(conn, &conn == &monitor ? db::SessionRole::Monitor : db::SessionRole::Work);
}

std::expected<void, db::pg::Error> RunConnections::EnsureBoth() {
  renewPathIfLost();
  std::future<std::expected<void, db::pg::Error>> monitorDone;
  try {
    monitorDone = std::async(std::launch::async, [this] { return ensureOne(monitor, db::SessionRole::Monitor); });
  } catch (const std::system_error&) {
    // No second thread to be had: one after the other.
    if (auto ok = ensureOne(work, db::SessionRole::Work); !ok) return ok;
    return ensureOne(monitor, db::SessionRole::Monitor);
  }
  auto workOk = ensureOne(work, db::SessionRole::Work);
  auto monitorOk = monitorDone.get();
  if (!workOk) {
    monitor.reset();
    return workOk;
  }
  return monitorOk;
}

}  // namespace limpera::run
