// Which tables a login may maintain, as a table of cases on real servers:
// owner, member of the owning role (with and without its rights), superuser,
// database owner, a restricted login (pg_monitor + pg_signal_backend) and,
// from 17, MAINTAIN granted and pg_maintain; tables in a schema the login may
// use or not, a table gone, another session's temporary table. Each answer
// is held against what the server itself then does with VACUUM (done, or
// skipped with a warning, or refused) and REINDEX TABLE (done or refused).
//
// Runs on the TLS cluster (15) and on the version matrix's server of every
// other major scripts/test started; with LIMPERA_PG_OTHER_BINDIRS set to
// server binary folders separated by ':' (other majors, e.g. the npm
// packages' native/bin), also on a cluster of each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/maintain_rights.h"
#include "support/own_cluster.h"
#include "support/pg_fixture.h"

namespace limpera::dbtest {
namespace {

using testsupport::PgServer;
using testsupport::TestDatabase;

enum class Server { Done, Skipped, Refused };

const char* word(Server s) { return s == Server::Done ? "done" : s == Server::Skipped ? "skipped" : "refused"; }

// What the server did with the statement: a VACUUM it will not run on the
// table still "succeeds", with a warning.
Server attempt(db::pg::Conn& c, const std::string& sql) {
  (void)c.TakeNotices();
  auto r = c.Exec(sql);
  const auto notices = c.TakeNotices();
  if (!r) return Server::Refused;
  for (const auto& n : notices)
    if (n.IsWarning()) return Server::Skipped;
  return Server::Done;
}

struct Login {
  std::string key;
  std::string attributes;   // CREATE ROLE …; unused for the superuser
  std::string grantsSQL;    // run as the superuser once the objects exist; %s is the role
  bool from17 = false;      // exists only where MAINTAIN does
  std::string name, password;
};

struct Expect {
  bool vacuum, reindex;
};

void checkServer(const PgServer& server) {
  auto made = TestDatabase::Create(server, "limpera_rights");
  ASSERT_TRUE(made) << made.error();
  TestDatabase& db = **made;
  auto admin = db.Open();
  ASSERT_TRUE(admin) << admin.error();
  const int version = admin->ServerVersionNum();
  SCOPED_TRACE(fmt::format("server_version_num {}", version));
  const bool v17 = version >= 170000;

  std::string ownerPassword;
  auto owner = db.CreateRole("", &ownerPassword);
  ASSERT_TRUE(owner) << owner.error();
  std::vector<Login> logins = {
      {"superuser", "", "", false, server.user, server.password},
      {"member", "", "GRANT {owner} TO {role}", false, "", ""},
      {"noinherit", "NOINHERIT", "GRANT {owner} TO {role}", false, "", ""},
      {"dbowner", "", "ALTER DATABASE {db} OWNER TO {role}", false, "", ""},
      {"restricted", "IN ROLE pg_monitor, pg_signal_backend", "ALTER TABLE s.mine OWNER TO {role}", false, "", ""},
      {"maintain", "", "GRANT MAINTAIN ON s.theirs TO {role}", true, "", ""},
      {"pgmaintain", "IN ROLE pg_maintain", "", true, "", ""},
  };
  std::erase_if(logins, [&](const Login& l) { return l.from17 && !v17; });
  auto exec = [&](const std::string& sql) {
    auto r = admin->Exec(sql);
    ASSERT_TRUE(r) << r.error().message << "\n" << sql;
  };
  exec(fmt::format(
      "CREATE SCHEMA s AUTHORIZATION {0}; GRANT USAGE ON SCHEMA s TO PUBLIC; "
      "CREATE SCHEMA hidden AUTHORIZATION {0}; "
      "CREATE TABLE s.theirs (id int PRIMARY KEY); ALTER TABLE s.theirs OWNER TO {0}; "
      "CREATE TABLE hidden.h (id int PRIMARY KEY); ALTER TABLE hidden.h OWNER TO {0}; "
      "CREATE TABLE s.mine (id int PRIMARY KEY); "
      "INSERT INTO s.theirs SELECT generate_series(1, 50); INSERT INTO hidden.h SELECT generate_series(1, 50)",
      *owner));
  for (auto& l : logins) {
    if (l.key == "superuser") continue;
    auto role = db.CreateRole(l.attributes, &l.password);
    ASSERT_TRUE(role) << role.error();
    l.name = *role;
    if (!l.grantsSQL.empty())
      exec(fmt::format(fmt::runtime(l.grantsSQL), fmt::arg("owner", *owner), fmt::arg("role", l.name),
                       fmt::arg("db", db.name())));
  }
  // Another session's temporary table: nobody else may maintain it.
  auto holder = db.Open();
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(holder->Exec("CREATE TEMP TABLE tmp_other (id int PRIMARY KEY)"));
  auto tempSchema = holder->QueryValue<std::string>("SELECT nspname::text FROM pg_namespace WHERE oid = pg_my_temp_schema()");
  ASSERT_TRUE(tempSchema) << tempSchema.error().message;

  const std::vector<std::pair<std::string, std::string>> tables = {
      {"s", "theirs"}, {"hidden", "h"}, {"s", "mine"}, {*tempSchema, "tmp_other"}, {"s", "nao_existe"}};
  db::NameArrays names;
  for (const auto& [schema, name] : tables) {
    names.schemas.push_back(schema);
    names.names.push_back(name);
  }
  // login → expectations on theirs, hidden.h, mine; the last two tables are
  // nobody's to maintain.
  const std::map<std::string, std::vector<Expect>> expected = {
      {"superuser", {{true, true}, {true, true}, {true, true}}},
      {"member", {{true, true}, {true, true}, {false, false}}},
      {"noinherit", {{false, false}, {false, false}, {false, false}}},
      // the database's owner may VACUUM what it can reach, never REINDEX
      {"dbowner", {{true, false}, {false, false}, {true, false}}},
      {"restricted", {{false, false}, {false, false}, {true, true}}},
      {"maintain", {{true, true}, {false, false}, {false, false}}},
      {"pgmaintain", {{true, true}, {false, false}, {true, true}}},
  };
  const std::string vacuumRefusal = v17 ? "sem permissão: somente o dono da tabela (ou do banco de dados, ou quem "
                                          "tem MAINTAIN/pg_maintain) pode executar VACUUM"
                                        : "sem permissão: somente o dono da tabela (ou do banco de dados) pode "
                                          "executar VACUUM";

  for (const auto& l : logins) {
    SCOPED_TRACE(l.key);
    auto conn = testsupport::OpenSession(server, db.name(), l.name, l.password);
    ASSERT_TRUE(conn) << conn.error();
    auto rights = db::ReadMaintainRights(*conn, names);
    ASSERT_TRUE(rights) << rights.error().message;
    ASSERT_EQ(rights->size(), tables.size());
    const auto& want = expected.at(l.key);
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto& [schema, name] = tables[i];
      const std::string qn = db::QualifiedName(schema, name);
      SCOPED_TRACE(qn);
      const auto& got = (*rights)[i];
      EXPECT_TRUE(got.found);
      EXPECT_EQ(got.mayVacuum, want[i].vacuum);
      EXPECT_EQ(got.mayReindex, want[i].reindex);
      EXPECT_EQ(got.vacuumRefusal.empty(), got.mayVacuum);
      EXPECT_EQ(got.reindexRefusal.empty(), got.mayReindex);
      if (!got.mayVacuum) {
        EXPECT_EQ(got.vacuumRefusal,
                  schema == "hidden" ? "sem permissão: o login não tem USAGE no esquema da tabela" : vacuumRefusal);
      }
      // The server agrees.
      const Server vacuum = attempt(*conn, "VACUUM " + qn);
      EXPECT_EQ(vacuum == Server::Done, got.mayVacuum) << "the server: " << word(vacuum);
      const Server analyze = attempt(*conn, "ANALYZE " + qn);
      EXPECT_EQ(analyze == Server::Done, got.mayVacuum) << "the server: " << word(analyze);
      const Server reindex = attempt(*conn, "REINDEX TABLE " + qn);
      EXPECT_EQ(reindex == Server::Done, got.mayReindex) << "the server: " << word(reindex);
    }
    const auto& temp = (*rights)[3];
    EXPECT_TRUE(temp.found);
    EXPECT_FALSE(temp.mayVacuum);
    EXPECT_FALSE(temp.mayReindex);
    EXPECT_EQ(temp.vacuumRefusal, "tabela temporária de outra sessão: só ela pode fazer a sua manutenção");
    const auto& gone = (*rights)[4];
    EXPECT_FALSE(gone.found);
    EXPECT_FALSE(gone.mayVacuum);
    EXPECT_EQ(gone.vacuumRefusal, "a tabela não existe mais");
    EXPECT_TRUE(conn->Exec("SELECT 1")) << "the session is still usable";
  }
}

TEST(MaintainRights, OnTheTestCluster) {
  auto server = testsupport::TlsServer();
  ASSERT_TRUE(server) << server.error();
  checkServer(*server);
}

TEST(MaintainRights, OnTheMatrixServers) {
  const auto majors = testsupport::MatrixMajors();
  if (majors.empty()) GTEST_SKIP() << "LIMPERA_MATRIX_MAJORS is not set: scripts/test starts the servers of every major";
  for (int major : majors) {
    if (major == 15) continue;  // the test cluster's, above
    SCOPED_TRACE(fmt::format("PostgreSQL {}", major));
    auto server = testsupport::ServerOfMajor(major);
    ASSERT_TRUE(server) << server.error();
    checkServer(*server);
  }
}

TEST(MaintainRights, OnOtherMajorVersions) {
  const char* dirs = std::getenv("LIMPERA_PG_OTHER_BINDIRS");
  if (!dirs || !*dirs) GTEST_SKIP() << "LIMPERA_PG_OTHER_BINDIRS is not set";
  std::stringstream list(dirs);
  std::string dir;
  while (std::getline(list, dir, ':')) {
    if (dir.empty()) continue;
    SCOPED_TRACE(dir);
    auto cluster = testsupport::OwnCluster::Start(dir);
    ASSERT_TRUE(cluster) << cluster.error();
    checkServer((*cluster)->server());
  }
}

// One statement text per version, chosen by the version alone.
TEST(MaintainRights, StatementByVersion) {
  for (int v : {120000, 150004, 160009}) EXPECT_EQ(db::MaintainRightsSQL(v).find("MAINTAIN"), std::string_view::npos) << v;
  for (int v : {170000, 180001, 190000}) EXPECT_NE(db::MaintainRightsSQL(v).find("'MAINTAIN'"), std::string_view::npos) << v;
  db::pg::Conn none;
  auto r = db::ReadMaintainRights(none, db::NameArrays{{"s"}, {"t"}});
  EXPECT_FALSE(r);
  auto empty = db::ReadMaintainRights(none, db::NameArrays{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace limpera::dbtest
