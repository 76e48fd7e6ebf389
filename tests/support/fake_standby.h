#pragma once
// A standby that is only its feedback: a physical replication connection
// to the server (on loopback) that starts streaming and reports, as a hot
// standby with hot_standby_feedback does, the oldest transaction its
// queries still need. The server then keeps that horizon, on the slot when
// one is named (where it stays after the connection goes), else on the
// WAL sender (pg_stat_replication.backend_xmin). It never reads the WAL.
//
// The server must let the login in for replication: AllowReplication adds
// the line to pg_hba.conf of a cluster of the test's own.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "support/pg_fixture.h"

struct pg_conn;

namespace limpera::testsupport {

// Adds "host replication all 127.0.0.1/32 scram-sha-256" to the cluster's
// pg_hba.conf (through a superuser session of `server`) and reloads it.
std::expected<void, std::string> AllowReplication(const PgServer& server);

class FakeStandby {
 public:
  // Streams from the server's current WAL position, on `slot` when not
  // empty (a physical slot that exists), and reports `xmin` (with its epoch,
  // as txid_current() gives it) until it is gone. Waits at most 10 s for
  // the server to show it.
  static std::expected<std::unique_ptr<FakeStandby>, std::string> Start(const PgServer& server,
                                                                       std::string_view slot, std::uint64_t xmin);
  ~FakeStandby();
  FakeStandby(const FakeStandby&) = delete;
  FakeStandby& operator=(const FakeStandby&) = delete;

 private:
  explicit FakeStandby(pg_conn* conn) : conn_(conn) {}
  pg_conn* conn_;
};

}  // namespace limpera::testsupport
