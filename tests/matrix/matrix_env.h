#pragma once
// The version matrix's environment: the servers scripts/test starts (one
// cluster per major, named by LIMPERA_MATRIX_MAJORS, each reached through
// LIMPERA_PG<major>_HOST/_PORT/_USER/_PASSWORD and logging to
// LIMPERA_PG<major>_LOG), a session of limpera driven through its endpoints,
// and what each server logged for limpera's sessions.
//
// A case is one TEST_P(MatrixTest, Name) in matrix_test.cpp: it runs on
// every server, in a fresh database of its own, and fails when the server
// logged an ERROR for a statement of limpera's that the case did not allow.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection_params.h"
#include "db/pg_conn.h"
#include "run/run_owner.h"
#include "session/app_state.h"
#include "support/data_folder.h"
#include "support/pg_fixture.h"

namespace limpera::matrix {

using nlohmann::json;
using namespace std::chrono_literals;

struct MatrixServer {
  int major = 0;
  testsupport::PgServer server;
  std::string log;      // the server's log file
  std::string problem;  // why this server cannot be used (a variable not set); empty when it can
};

// Names the server in a test's failure message.
inline void PrintTo(const MatrixServer& m, std::ostream* os) { *os << "PostgreSQL " << m.major; }

// The servers of the majors listed in the variable `majorsVar` (blank
// separated). An unset variable gives one entry whose problem says so.
std::vector<MatrixServer> ServersFromEnv(const char* majorsVar);

// "PG17" for the test names.
std::string ServerName(const ::testing::TestParamInfo<MatrixServer>& info);

// One user's session of limpera (an AppState over a data folder of its
// own), driven through the endpoints as the page drives it.
class Limpera {
 public:
  Limpera();
  ~Limpera();
  Limpera(const Limpera&) = delete;
  Limpera& operator=(const Limpera&) = delete;

  session::AppState& State() { return *state_; }

  json Connect(const db::ConnectionParams& p);
  json Select(const std::string& dbname, double thresholdPct, std::int64_t minDead);
  json Activity();
  // The reply and its status.
  std::pair<int, json> Measure(const std::string& table, bool exact);
  // The state reply without the diagnosis, as the page polls during a run.
  json PollState();
  json StartRun(const json& body);
  json Cancel();
  // Until the session holds no run; false when it still does at the limit.
  bool WaitRunEnd(std::chrono::milliseconds limit = 180s);
  // The run document's events (envelopes), and the stored report named by
  // run_summary (null without one).
  std::vector<json> Events();
  json Report();

 private:
  testsupport::DataFolder folder_;
  std::shared_ptr<session::AppState> state_;
  // Where its runs run, as the run mode's owner; ends a run still going.
  std::unique_ptr<run::RunOwner> runs_ = std::make_unique<run::RunOwner>();
};

// The lines a server logged from a point on (the end of the log when made).
class ServerLog {
 public:
  explicit ServerLog(std::string path);
  // The ERROR lines of limpera's sessions (application_name "limpera…") in
  // database `dbname` since construction, each with the line that follows
  // it (the server's STATEMENT line).
  std::vector<std::string> LimperaErrors(const std::string& dbname) const;

 private:
  std::string path_;
  std::uintmax_t from_ = 0;
};

// (row count, md5 of the rows in a fixed order) of a table.
struct Fingerprint {
  long long rows = -1;
  std::string sum;
  bool operator==(const Fingerprint&) const = default;
};

// Every table and materialized view of the database's own schemas, by
// qualified name; other sessions' temporary tables are not readable.
std::map<std::string, Fingerprint> FingerprintAll(db::pg::Conn& c);

class MatrixTest : public ::testing::TestWithParam<MatrixServer> {
 protected:
  void SetUp() override;
  void TearDown() override;

  int Major() const { return GetParam().major; }
  int VersionNum();
  testsupport::TestDatabase& Db() { return *db_; }
  Limpera& App() { return *app_; }

  // SQL on the test database as the superuser, in a session of its own.
  void Sql(const std::string& sql);
  db::pg::Conn Open();
  void Exec(db::pg::Conn& c, const std::string& sql);
  std::int64_t Scalar(const std::string& sql);
  std::map<std::string, Fingerprint> Prints();

  // public.<name> (id int primary key, v text): `rows` rows, then every
  // `deleteEvery`-th deleted; analysed.
  void MakeTable(const std::string& name, int rows, int deleteEvery);
  // public.<name> with `rows` rows, half of them deleted, and three
  // indexes, one over a function that takes a millisecond (pg_sleep's
  // least): building that index takes a millisecond a row, so a rewrite, a
  // rebuild or an analysis of the table lasts long enough to be cancelled in
  // its middle on any machine.
  void MakeSlowKeyTable(const std::string& name, int rows);
  // public.<name> with `rows` rows, half of them deleted, and three
  // indexes, one of them partial over the slow function: an ANALYZE takes
  // 1.5 s, and the database's VACUUM sleeps after every page (cost-based
  // delay, set on the database, so limpera's sessions have it), so that
  // each of their phases lasts long enough to be read.
  void MakeDelayedTable(const std::string& name, int rows);
  // Until the statistics show at least `dead` dead tuples for the table
  // (before 15 a statistics process takes them in a moment after).
  void WaitDeadTuples(const std::string& qualified, std::int64_t dead);

  // Connects the session to the test database and selects it.
  json ConnectAndSelect(double thresholdPct = 0, std::int64_t minDead = 0);
  // Until limpera's work session runs a statement that starts with `prefix`.
  bool WaitForStatement(const std::string& prefix, std::chrono::milliseconds limit = 60s);

  // A server ERROR of limpera's statements that this case expects (a text
  // the line contains).
  void AllowServerError(const std::string& text) { allowed_.push_back(text); }

 private:
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::unique_ptr<Limpera> app_;
  std::unique_ptr<ServerLog> log_;
  std::vector<std::string> allowed_;
};

}  // namespace limpera::matrix
