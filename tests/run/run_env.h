#pragma once
// Shared by the run suites: a fresh database per test on the TLS cluster, a
// session (AppState) pointed at it, the user's data folder in a temporary
// place, one log sink for the whole binary, and helpers that read what a
// run left behind: its events, its report, and a fingerprint of every
// table's rows (count and checksum of the contents).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database_manager.h"
#include "session/app_state.h"
#include "run/run_owner.h"
#include "run/run_timings.h"
#include "support/pg_fixture.h"

namespace limpera::runtest {

using nlohmann::json;
using namespace std::chrono_literals;

// Every log line of the process, from the start of the binary.
class LogLines {
 public:
  static std::vector<std::string> All();
  static void Clear();
  static bool Has(const std::string& line);
  static std::vector<std::string> Starting(const std::string& prefix);
};

// The data folder every test of the binary shares: the stores of each
// test's session live in it. Removed when the binary ends.
const std::filesystem::path& SharedDataFolder();

// A tenth of the production timings.
run::RunTimings FastTimings();

// (row count, md5 of the rows in a fixed order) of one table.
struct Fingerprint {
  long long rows = -1;
  std::string sum;
  bool operator==(const Fingerprint&) const = default;
};

// What an endpoint is called on in these suites: the test's session, and
// the owner its runs start on (as the run mode's).
struct Endpoint {
  session::AppState& state;
  run::RunOwner* runs;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  testsupport::TestDatabase& Db() { return *db_; }
  const std::shared_ptr<session::AppState>& State() { return state_; }
  // The owner of this test's runs; it ends and joins them with the test.
  run::RunOwner& Runs() { return *runs_; }
  Endpoint At() { return {*state_, runs_.get()}; }
  std::shared_ptr<const db::DatabaseManager> Manager() const { return manager_; }

  // Runs SQL on the test database (own session, statistics flushed).
  void Run(const std::string& sql);
  // A superuser session of the test's own.
  db::pg::Conn Open();
  void Exec(db::pg::Conn& c, const std::string& sql);

  // public.<name> (id int primary key, v text): `rows` rows with `pad`
  // characters each, then every `deleteEvery`-th row deleted (dead tuples).
  void MakeTable(const std::string& name, int rows, int pad, int deleteEvery);
  // Updates every `every`-th row again: fresh dead tuples.
  void Churn(const std::string& name, int every);

  Fingerprint Print(const std::string& table);
  // Every user table of the database.
  std::map<std::string, Fingerprint> PrintAll();

  // Points the session at the test database through another port on the
  // same host (a relay in front of the cluster).
  void ReachDatabaseThrough(int port);

  // Points the session at the test database through `mgr`, as a connect
  // and a select of the test database leave it (no diagnosis).
  void UseManager(std::shared_ptr<const db::DatabaseManager> mgr);
  // Installs a fresh run handle in the session (as the start endpoint does).
  void InstallHandle();
  // Waits until the session holds no run handle.
  bool WaitRunEnd(std::chrono::milliseconds timeout = 120s);
  // Waits until the run document holds an event of that type; its envelope.
  std::optional<json> WaitEvent(const std::string& type, std::chrono::milliseconds timeout = 60s);

  // The run document's events (envelopes) and their types.
  std::vector<json> Events();
  std::vector<std::string> Types();
  json RunInfoJSON();
  // The events of one type.
  std::vector<json> Of(const std::string& type);

  // The stored report named by run_summary, or null.
  json Report();

  // Backends connected to the test database other than the test's own.
  int OtherBackends();

 private:
  std::unique_ptr<run::RunOwner> runs_ = std::make_unique<run::RunOwner>();
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::shared_ptr<const db::DatabaseManager> manager_;
  std::shared_ptr<session::AppState> state_;
};

// "" when `events` follow the documented order of run events; otherwise
// where it breaks. A failure (run_error) may come at any point before the
// cycles' ending and is followed by run_summary alone.
std::string CheckEventOrder(const std::vector<json>& events);

}  // namespace limpera::runtest
