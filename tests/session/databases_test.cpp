// GET /api/databases: the server's databases as they are now, with sizes,
// and a database created after the login becomes selectable.
#include <algorithm>

#include "session_env.h"

namespace limpera::sessiontest {
namespace {

// Checks the database list and the selection that depends on it through the session's HTTP calls,
// against a live server. Admin changes the server over a separate superuser connection, so the
// session under test hears of a new or closed database just through its own requests. The usual
// path is to create objects, log in, list, look an entry up with findDb and drop the objects again
// at the end of the test.
class Databases : public SessionSuite {
 protected:
  // Runs SQL on the "postgres" database of the TLS cluster as superuser.
  void Admin(const std::string& sql) {
    auto admin = testsupport::OpenSession(server(), "postgres");
    // A fatal assertion leaves just this helper, not the test that called it; the test goes on
    // without the statement having run.
    ASSERT_TRUE(admin) << admin.error();
    auto r = admin->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
};

// The result points into the reply, so the reply must outlive it. A name that is not listed gives
// null, which the callers assert on before they read a field.
const json* findDb(const json& reply, const std::string& name) {
  for (const auto& d : reply["databases"])
    if (d["name"] == name) return &d;
  return nullptr;
}

TEST_F(Databases, NotConnected) {
  EXPECT_EQ(api.Get("/api/databases"), (json{{"ok", false}, {"error", "Conecte-se primeiro."}}));
}

TEST_F(Databases, ListsSizesAndPicksUpADatabaseCreatedAfterTheLogin) {
  ASSERT_EQ(api.Post("/api/connect", LoginBody(server()))["ok"], true);
  const std::string fresh = testsupport::UniqueName("limpera_new");
  Admin("CREATE DATABASE " + fresh);
  // The name is checked against the list the session took at login, so a database that already
  // exists is still refused until the GET below renews that list.
  EXPECT_EQ(api.Post("/api/select", {{"dbname", fresh}})["error"], "Banco de dados inválido.") << "not listed yet";

  auto r = api.Get("/api/databases");
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::vector<std::string> names;
  for (const auto& d : r["databases"]) names.push_back(d["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Counts cannot be negative, so a sum of 0 means neither template is listed.
  EXPECT_EQ(std::count(names.begin(), names.end(), "template0") + std::count(names.begin(), names.end(), "template1"), 0);
  for (const std::string& name : {fresh, database()->name(), std::string("postgres")}) {
    const json* d = findDb(r, name);
    ASSERT_TRUE(d) << name << " in " << r.dump();
    ASSERT_TRUE((*d)["size_bytes"].is_number_integer()) << d->dump();
    EXPECT_GT((*d)["size_bytes"].get<std::int64_t>(), 1000000) << "an empty database still takes some MB";
    EXPECT_FALSE((*d)["size_pretty"].get<std::string>().empty());
  }
  EXPECT_EQ(api.Get("/api/state")["databases"], json(names)) << "the session's list is the new one";
  EXPECT_EQ(api.Post("/api/select", {{"dbname", fresh}})["ok"], true);
  // The session has just selected this database and may still hold a connection to it; FORCE ends
  // such connections, which would otherwise make the drop fail.
  Admin("DROP DATABASE " + fresh + " WITH (FORCE)");
}

// A database the login may not connect to is listed without a size rather
// than failing the whole list.
TEST_F(Databases, ADatabaseTheLoginMayNotMeasureHasNoSize) {
  const std::string closed = testsupport::UniqueName("limpera_closed");
  const std::string role = testsupport::UniqueName("limpera_plainrole");
  Admin("CREATE DATABASE " + closed);
  // PostgreSQL grants CONNECT to PUBLIC by default, so a new role could measure the database
  // without this revoke.
  Admin("REVOKE CONNECT ON DATABASE " + closed + " FROM PUBLIC");
  Admin("CREATE ROLE " + role + " LOGIN PASSWORD 'pw-of-the-role'");
  ASSERT_EQ(api.Post("/api/connect", LoginBody(server(), {{"user", role}, {"password", "pw-of-the-role"}}))["ok"], true);
  auto r = api.Get("/api/databases");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const json* d = findDb(r, closed);
  ASSERT_TRUE(d) << r.dump();
  EXPECT_EQ((*d)["size_bytes"], nullptr);
  EXPECT_EQ((*d)["size_pretty"], "");
  // The same login does get a size here, so the null above belongs to the one closed database and
  // not to the role as a whole.
  ASSERT_TRUE(findDb(r, "postgres"));
  EXPECT_TRUE((*findDb(r, "postgres"))["size_bytes"].is_number_integer());
  ASSERT_EQ(api.Post("/api/disconnect")["ok"], true);
  Admin("DROP DATABASE " + closed + " WITH (FORCE)");
  Admin("DROP ROLE " + role);
}

}  // namespace
}  // namespace limpera::sessiontest
