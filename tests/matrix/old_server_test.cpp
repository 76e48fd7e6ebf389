// Servers older than 12 are refused at connect, in the user's words and
// naming the version, before any statement is sent: the connect endpoint
// answers with the refusal, and a run whose server turns out to be one ends
// with it. Against real servers of those majors (LIMPERA_MATRIX_OLD_MAJORS).
#include <fmt/format.h>

#include "db/database_manager.h"
#include "db/server_version.h"
#include "matrix/matrix_env.h"

namespace limpera::matrix {
namespace {

class OldServer : public ::testing::TestWithParam<MatrixServer> {};

TEST_P(OldServer, IsRefusedAtConnectAndByARun) {
  ASSERT_TRUE(GetParam().problem.empty()) << GetParam().problem;
  const auto& server = GetParam().server;
  const ServerLog log(GetParam().log);
  // What the server is, as libpq reads it from the server's start-up report.
  auto raw = testsupport::OpenSession(server, "postgres");
  ASSERT_TRUE(raw) << raw.error();
  const int version = raw->ServerVersionNum();
  ASSERT_EQ(version / 10000, GetParam().major);
  raw->Close();
  const std::string refusal = fmt::format(
      "O servidor é PostgreSQL {}, que o limpera não suporta: é preciso PostgreSQL 12 ou mais recente.",
      db::ServerVersionText(version));

  const db::ConnectionParams params{server.host, server.port, server.user, server.password, "postgres"};
  Limpera app;
  const json reply = app.Connect(params);
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  EXPECT_EQ(reply.value("error", ""), refusal) << reply.dump();
  EXPECT_FALSE(app.State().Manager()) << "the session keeps no connection to it";

  // A run over a session that holds such a server (it was upgraded away
  // from under the page, then put back): the run ends at its first connect.
  const auto mgr = db::New(params);
  app.State().SetConnection({mgr, params, {"postgres"}, "PostgreSQL", std::nullopt});
  ASSERT_TRUE(app.State().SetDiagnosis(mgr, {.dbname = "postgres"}));
  const json started = app.StartRun({{"quick", true}, {"max_cycles", 1}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  ASSERT_TRUE(app.WaitRunEnd());
  const auto events = app.Events();
  ASSERT_GE(events.size(), 2u);
  // The refusal ends the run, and the run's report follows it.
  const json& error = events[events.size() - 2];
  EXPECT_EQ(error.value("type", ""), "run_error") << error.dump();
  EXPECT_EQ(error.value("message", ""), refusal) << error.dump();
  EXPECT_EQ(events.back().value("type", ""), "run_summary") << events.back().dump();
  EXPECT_EQ(events.back().value("outcome", ""), "failed") << events.back().dump();
  EXPECT_TRUE(log.LimperaErrors("postgres").empty()) << "a statement reached the server";
}

INSTANTIATE_TEST_SUITE_P(Servers, OldServer, ::testing::ValuesIn(ServersFromEnv("LIMPERA_MATRIX_OLD_MAJORS")),
                         ServerName);

}  // namespace
}  // namespace limpera::matrix
