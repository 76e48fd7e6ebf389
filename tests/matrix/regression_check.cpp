// limpera over PostgreSQL's own regression database (scripts/regression-db
// makes it and passes the server in LIMPERA_REGRESS_* and the database in
// LIMPERA_REGRESS_DB): a diagnosis, a quick run and a full run with the
// index phase over every table, no table ending in ERROR, every row where
// it was, and no statement of limpera's failing on the server.
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "matrix/matrix_env.h"

namespace limpera::matrix {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The tables of a report list whose outcome is ERROR, with their error.
std::string errorsIn(const json& list) {
  std::string out;
  for (const auto& r : list)
    if (r.value("outcome", "") == "ERROR") out += r.value("table", "?") + ": " + r.value("error", "") + "\n";
  return out;
}

TEST(RegressionDatabase, DiagnosisAndRunsKeepEveryRow) {
  const db::ConnectionParams params{env("LIMPERA_REGRESS_HOST"), std::atoi(env("LIMPERA_REGRESS_PORT").c_str()),
                                    env("LIMPERA_REGRESS_USER"), env("LIMPERA_REGRESS_PASSWORD"),
                                    env("LIMPERA_REGRESS_DB")};
  ASSERT_FALSE(params.host.empty() || params.dbname.empty()) << "LIMPERA_REGRESS_HOST / _DB are not set";
  testsupport::PgServer server{params.host, params.port, params.user, params.password, true};
  const ServerLog log(env("LIMPERA_REGRESS_LOG"));
  auto admin = testsupport::OpenSession(server, params.dbname);
  ASSERT_TRUE(admin) << admin.error();
  const auto before = FingerprintAll(*admin);
  std::cout << before.size() << " tables and materialized views\n";

  Limpera app;
  const json connected = app.Connect(params);
  ASSERT_EQ(connected.value("ok", false), true) << connected.dump();
  auto started = std::chrono::steady_clock::now();
  const json selected = app.Select(params.dbname, 0, 0);
  ASSERT_EQ(selected.value("ok", false), true) << selected.dump();
  std::cout << "diagnosis: " << selected["tables"].size() << " tables, wraparound "
            << selected["wraparound"].value("verdict", json(nullptr)).dump() << ", "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
  EXPECT_GT(selected["tables"].size(), 400u);
  EXPECT_EQ(app.Select(params.dbname, 1, 100).value("ok", false), true);

  struct Case {
    const char* name;
    json body;
  };
  const Case runs[] = {
      {"quick run", {{"quick", true}, {"reindex", false}, {"max_cycles", 1}, {"threshold", 0}, {"min_dead", 0}}},
      {"full run with the index phase",
       {{"quick", false}, {"reindex", true}, {"max_cycles", 1}, {"threshold", 0}, {"min_dead", 0}}},
  };
  for (const auto& run : runs) {
    started = std::chrono::steady_clock::now();
    const json reply = app.StartRun(run.body);
    ASSERT_EQ(reply.value("ok", false), true) << run.name << ": " << reply.dump();
    ASSERT_TRUE(app.WaitRunEnd(std::chrono::minutes(40))) << run.name;
    const json report = app.Report();
    ASSERT_TRUE(report.is_object()) << run.name << ": no report; last event "
                                    << (app.Events().empty() ? "none" : app.Events().back().dump());
    EXPECT_EQ(report.value("outcome", ""), "completed") << run.name;
    EXPECT_EQ(errorsIn(report["results"]), "") << run.name;
    EXPECT_EQ(errorsIn(report["index_optimizations"]), "") << run.name;
    std::cout << run.name << ": " << report["results"].size() << " tables, " << report["index_optimizations"].size()
              << " index rebuilds, "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
  }
  for (const auto& line : log.LimperaErrors(params.dbname)) ADD_FAILURE() << "the server logged for limpera:\n" << line;
  const auto after = FingerprintAll(*admin);
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, print] : before) {
    auto it = after.find(name);
    ASSERT_NE(it, after.end()) << name << " is gone";
    EXPECT_EQ(it->second, print) << name << " changed";
  }
}

}  // namespace
}  // namespace limpera::matrix
