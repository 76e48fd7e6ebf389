// The diagnosis lists every invalid index of the database and tells apart
// the leftovers of an interrupted concurrent rebuild (named "<base>_ccnew…"
// or "<base>_ccold…" beside their base index on the same table) from the
// user's own, and from the copies a rebuild in progress is still building.
// The invalid indexes are made as a failed CREATE UNIQUE INDEX CONCURRENTLY
// over duplicate keys leaves them, under the names each case needs.
#include <future>
#include <map>
#include <set>
#include <thread>

#include "db/pg_params.h"
#include "db/table_info.h"
#include "session_env.h"

namespace limpera::sessiontest {
namespace {

using namespace std::chrono_literals;

class InvalidIndexes : public SessionSuite {
 protected:
  // The invalid_indexes records of a reply for the given tables, by index name.
  static std::map<std::string, json> ByIndex(const json& list, const std::set<std::string>& tables) {
    std::map<std::string, json> out;
    EXPECT_TRUE(list.is_array()) << list.dump();
    if (list.is_array())
      for (const auto& r : list)
        if (tables.contains(r.value("table", ""))) out[r.value("index", "")] = r;
    return out;
  }

  // An invalid index named `name` on public.<table>, as a failed build leaves it.
  static void MakeInvalid(const std::string& table, const std::string& name) {
    auto c = Open();
    auto r = c.Exec("CREATE UNIQUE INDEX CONCURRENTLY " + db::QuoteIdent(name) + " ON public." + table +
                    " ((id % 2))");
    ASSERT_FALSE(r) << "duplicate keys should make " << name << " fail";
  }
};

TEST_F(InvalidIndexes, LeftoversAreToldApartFromTheUsersOwn) {
  const std::string longBase(63, 'i');                        // as long as a name may be
  const std::string wideBase = [] {                           // 63 bytes of two-byte characters and one more
    std::string s;
    for (int i = 0; i < 31; ++i) s += "ç";
    return s + "x";
  }();
  std::string wideCut;  // what the server keeps of it before "_ccnew": whole characters, at most 57 bytes
  for (int i = 0; i < 28; ++i) wideCut += "ç";
  Run("CREATE TABLE public.t (id int PRIMARY KEY, v text); "
      "INSERT INTO public.t SELECT n, md5(n::text) FROM generate_series(1, 200) n; "
      "CREATE TABLE public.u (id int PRIMARY KEY); INSERT INTO public.u SELECT generate_series(1, 10); "
      "CREATE INDEX " + db::QuoteIdent(longBase) + " ON public.t (v); "
      "CREATE INDEX " + db::QuoteIdent(wideBase) + " ON public.t (v, id)");
  ConnectAndSelect();
  EXPECT_EQ(ByIndex(api.Post("/api/select", {{"dbname", database()->name()}})["invalid_indexes"], {"t", "u"}).size(), 0u)
      << "no invalid index yet";

  struct Case {
    std::string table, index;
    bool leftover;
  };
  const Case cases[] = {
      {"t", "t_pkey_ccnew", true},
      {"t", "t_pkey_ccnew3", true},
      {"t", "t_pkey_ccold", true},
      {"t", std::string(57, 'i') + "_ccnew", true},  // the base's name cut to make room
      {"t", wideCut + "_ccnew", true},
      {"t", "t_gone_ccnew", false},  // no index t_gone
      {"t", "u_pkey_ccnew", false},  // u_pkey belongs to another table
      {"t", "t_pkey_ccnewer", false},
      {"t", "t_pkey_CCNEW", false},
      {"t", "t_dups", false},  // the user's own failed build
      {"u", "u_pkey_ccold1", true},
  };
  for (const auto& c : cases) MakeInvalid(c.table, c.index);

  const json reply = api.Post("/api/select", {{"dbname", database()->name()}, {"threshold", 99}, {"min_dead", 1000000}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_TRUE(reply["tables"].empty()) << "no table is a candidate; the invalid indexes are the only finding";
  auto listed = ByIndex(reply["invalid_indexes"], {"t", "u"});
  EXPECT_EQ(listed.size(), std::size(cases)) << reply["invalid_indexes"].dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    ASSERT_TRUE(listed.contains(c.index));
    const json& r = listed[c.index];
    EXPECT_EQ(r["schema"], "public");
    EXPECT_EQ(r["table"], c.table);
    EXPECT_EQ(r["qualified_name"], "\"public\".\"" + c.table + "\"");
    EXPECT_EQ(r["index_schema"], "public");
    auto admin = Open();
    auto size = admin.Exec("SELECT pg_relation_size(oid), pg_size_pretty(pg_relation_size(oid)) FROM pg_class "
                       "WHERE relname = $1",
                       db::pg::Params(c.index));
    ASSERT_TRUE(size && size->Rows() == 1);
    EXPECT_EQ(r["size_bytes"], size->Value<std::int64_t>(0, 0).value_or(-1));
    EXPECT_EQ(r["size_pretty"], size->Value<std::string>(0, 1).value_or(""));
    EXPECT_EQ(r["leftover"], c.leftover);
    EXPECT_EQ(r["building"], false);
    if (c.leftover) {
      EXPECT_EQ(r["drop_sql"], "DROP INDEX CONCURRENTLY \"public\"." + db::QuoteIdent(c.index) + ";");
    } else {
      EXPECT_EQ(r["drop_sql"], nullptr);
    }
  }
  // Listing is all it does.
  EXPECT_EQ(ByIndex(api.Post("/api/select", {{"dbname", database()->name()}})["invalid_indexes"], {"t", "u"}).size(),
            std::size(cases));

  // The state reply carries the same list, and a saved analysis keeps it,
  // also when it is the analysis' only finding.
  EXPECT_EQ(api.Get("/api/state")["invalid_indexes"], reply["invalid_indexes"]);
  const json saved = api.Post("/api/analysis/save");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const json report = api.Get("/api/reports/" + saved["report_id"].get<std::string>())["report"];
  EXPECT_EQ(report["invalid_indexes"], reply["invalid_indexes"]);
}

// A rebuild in progress in another session has invalid "_ccnew" copies
// beside their bases: they are that session's work, not leftovers, whoever
// looks (a login that may see other sessions' progress, and one that may
// not).
TEST_F(InvalidIndexes, TheCopiesOfARebuildInProgressAreNotLeftovers) {
  Run("CREATE OR REPLACE FUNCTION public.gate(i int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS "
      "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(4242); RETURN i; END $$; "
      "CREATE TABLE public.b (id int PRIMARY KEY, v text); "
      "INSERT INTO public.b SELECT n, repeat(md5(n::text), 3) FROM generate_series(1, 500) n; "
      "CREATE INDEX b_gate ON public.b ((public.gate(id)))");
  std::string password;
  auto plainRole = database()->CreateRole("", &password);
  ASSERT_TRUE(plainRole) << plainRole.error();

  auto gate = Open();
  ASSERT_TRUE(gate.Exec("BEGIN; SELECT pg_advisory_xact_lock(4242)"));
  auto builder = Open();
  auto rebuild = std::async(std::launch::async, [&builder] { return builder.Exec("REINDEX TABLE CONCURRENTLY public.b"); });
  {
    auto watch = Open();
    bool building = false;
    for (int i = 0; i < 3000 && !building; ++i) {
      auto r = watch.Exec("SELECT 1 FROM pg_stat_progress_create_index WHERE relid = 'public.b'::regclass "
                          "AND phase = 'building index: scanning table'");
      building = r && r->Rows() == 1;
      if (!building) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(building) << "the rebuild never started building";
  }

  struct Login {
    const char* who;
    std::string user, password;
  };
  const Login logins[] = {{"superuser", server().user, server().password}, {"plain login", *plainRole, password}};
  for (const auto& l : logins) {
    SCOPED_TRACE(l.who);
    Api session;
    json login = LoginBody(server());
    login["user"] = l.user;
    login["password"] = l.password;
    ASSERT_EQ(session.Post("/api/connect", login)["ok"], true);
    const json reply = session.Post("/api/select", {{"dbname", database()->name()}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const auto listed = ByIndex(reply["invalid_indexes"], {"b"});
    EXPECT_EQ(listed.size(), 3u) << reply["invalid_indexes"].dump() << " (the copies of b_pkey, b_gate, the TOAST index)";
    for (const auto& [name, r] : listed) {
      EXPECT_TRUE(name.ends_with("_ccnew")) << name;
      EXPECT_EQ(r["table"], "b");
      EXPECT_EQ(r["leftover"], false) << r.dump();
      EXPECT_EQ(r["building"], true) << r.dump();
      EXPECT_EQ(r["drop_sql"], nullptr);
    }
  }
  ASSERT_TRUE(gate.Exec("COMMIT"));
  ASSERT_EQ(rebuild.wait_for(60s), std::future_status::ready);
  const auto done = rebuild.get();
  EXPECT_TRUE(done) << done.error().message;
  ConnectAndSelect();
  EXPECT_EQ(ByIndex(api.Post("/api/select", {{"dbname", database()->name()}})["invalid_indexes"], {"b"}).size(), 0u)
      << "the finished rebuild left nothing";
}

}  // namespace
}  // namespace limpera::sessiontest
