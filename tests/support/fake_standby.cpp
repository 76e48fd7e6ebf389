#include "support/fake_standby.h"

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace limpera::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

void putBig(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The hot standby feedback message ('h'): send time, xmin and its epoch,
// catalog_xmin and its epoch (0: none).
std::string feedback(std::uint64_t xmin) {
  std::string m = "h";
  const auto since2000 = std::chrono::system_clock::now().time_since_epoch() - std::chrono::seconds(946684800);
  putBig(m, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since2000).count()), 8);
  putBig(m, xmin & 0xffffffffu, 4);
  putBig(m, xmin >> 32, 4);
  putBig(m, 0, 4);
  putBig(m, 0, 4);
  return m;
}

// Whether the server shows the xmin yet, on the slot or on a WAL sender.
bool shown(db::pg::Conn& c, std::string_view slot) {
  auto r = slot.empty()
               ? c.Exec("SELECT count(*) FROM pg_stat_replication WHERE backend_xmin IS NOT NULL "
                        "AND application_name = 'limpera_fake_standby'")
               : c.Exec("SELECT count(*) FROM pg_replication_slots WHERE xmin IS NOT NULL AND slot_name = $1",
                        db::pg::Params(slot));
  return r && r->Value<std::int64_t>(0, 0).value_or(0) > 0;
}

}  // namespace

std::expected<void, std::string> AllowReplication(const PgServer& server) {
  auto c = OpenSession(server, "postgres");
  if (!c) return std::unexpected(c.error());
  // The file rewritten line for line with the new one last, by the server
  // (which owns it), then read again. Read before the COPY: the COPY empties
  // the file before its query runs.
  auto r = c->Exec(
      "DO $$ DECLARE lines text[] := string_to_array(pg_read_file('pg_hba.conf'), E'\\n') "
      "|| 'host replication all 127.0.0.1/32 scram-sha-256'::text; "
      "BEGIN EXECUTE format('COPY (SELECT l FROM unnest(%L::text[]) WITH ORDINALITY u(l, n) ORDER BY n) TO %L', "
      "lines, current_setting('data_directory') || '/pg_hba.conf'); END $$");
  if (!r) return std::unexpected("pg_hba.conf: " + r.error().message);
  if (auto reload = c->Exec("SELECT pg_reload_conf()"); !reload) return std::unexpected(reload.error().message);
  return {};
}

std::expected<std::unique_ptr<FakeStandby>, std::string> FakeStandby::Start(const PgServer& server,
                                                                           std::string_view slot, std::uint64_t xmin) {
  const std::string port = std::to_string(server.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "replication", "sslmode",
                        "application_name", "connect_timeout", nullptr};
  const char* values[] = {server.host.c_str(), port.c_str(), server.user.c_str(), server.password.c_str(),
                          "replication", "true", server.tls ? "require" : "disable", "limpera_fake_standby", "10",
                          nullptr};
  // The server reads a reload of pg_hba.conf a moment after it is asked to.
  PGconn* conn = nullptr;
  for (const auto until = Clock::now() + std::chrono::seconds(10);;) {
    conn = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn) == CONNECTION_OK) break;
    const std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    if (Clock::now() > until) return std::unexpected("replication connection: " + why);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::unique_ptr<FakeStandby> standby(new FakeStandby(conn));

  PGresult* id = PQexec(conn, "IDENTIFY_SYSTEM");
  if (PQresultStatus(id) != PGRES_TUPLES_OK || PQntuples(id) != 1) {
    const std::string why = PQerrorMessage(conn);
    PQclear(id);
    return std::unexpected("IDENTIFY_SYSTEM: " + why);
  }
  const std::string timeline = PQgetvalue(id, 0, 1), position = PQgetvalue(id, 0, 2);
  PQclear(id);
  const std::string start = slot.empty() ? fmt::format("START_REPLICATION PHYSICAL {} TIMELINE {}", position, timeline)
                                         : fmt::format("START_REPLICATION SLOT \"{}\" PHYSICAL {} TIMELINE {}", slot,
                                                       position, timeline);
  PGresult* streaming = PQexec(conn, start.c_str());
  const bool copying = PQresultStatus(streaming) == PGRES_COPY_BOTH;
  PQclear(streaming);
  if (!copying) return std::unexpected(start + ": " + PQerrorMessage(conn));

  const std::string message = feedback(xmin);
  if (PQputCopyData(conn, message.data(), static_cast<int>(message.size())) != 1 || PQflush(conn) != 0) {
    return std::unexpected(std::string("feedback: ") + PQerrorMessage(conn));
  }
  auto watch = OpenSession(server, "postgres");
  if (!watch) return std::unexpected(watch.error());
  for (const auto until = Clock::now() + std::chrono::seconds(10); !shown(*watch, slot);) {
    if (Clock::now() > until) return std::unexpected("the server never showed the standby's xmin");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return standby;
}

FakeStandby::~FakeStandby() { PQfinish(conn_); }

}  // namespace limpera::testsupport
