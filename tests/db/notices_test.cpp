// What the server says beside a result: every notice is kept for the
// statement's caller with its severity, SQLSTATE and text, written to the
// process log (under the session's subject when one is named) and never
// printed on standard error, where libpq's own receiver would put it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/pg_conn.h"
#include "db_env.h"
#include "support/log_capture.h"

namespace limpera::dbtest {
namespace {

using db::pg::Notice;

class Notices : public DbSuite {};

// A notice as the test states it: severity, SQLSTATE, message.
struct Said {
  std::string severity, sqlstate, message;
  bool operator==(const Said&) const = default;
};

void PrintTo(const Said& s, std::ostream* os) { *os << s.severity << " " << s.sqlstate << " " << s.message; }

std::vector<Said> said(const std::vector<Notice>& notices) {
  std::vector<Said> out;
  for (const auto& n : notices) out.push_back({n.severity, n.sqlstate, n.message});
  return out;
}

TEST_F(Notices, KeptLoggedAndNeverOnStandardError) {
  struct Case {
    const char* what;
    std::string sql;
    bool fails;
    std::string subject;
    std::vector<Said> want;
    std::vector<std::string> lines;  // the log lines they make, in order
  };
  const std::vector<Case> cases = {
      {"a notice", "DO $$BEGIN RAISE NOTICE 'olá %', 1; END$$", false, "",
       {{"NOTICE", "00000", "olá 1"}}, {"Aviso do servidor: olá 1 [NOTICE 00000]"}},
      {"a warning with its own code, under a subject",
       "DO $$BEGIN RAISE WARNING 'sem direito' USING ERRCODE = '42501'; END$$", false, "\"public\".\"t\"",
       {{"WARNING", "42501", "sem direito"}}, {"Aviso do servidor (\"public\".\"t\"): sem direito [WARNING 42501]"}},
      {"a plain warning and an info, in order", "DO $$BEGIN RAISE WARNING 'cuidado'; RAISE INFO 'dado'; END$$", false,
       "", {{"WARNING", "01000", "cuidado"}, {"INFO", "00000", "dado"}},
       {"Aviso do servidor: cuidado [WARNING 01000]", "Aviso do servidor: dado [INFO 00000]"}},
      {"the server's own words", "DROP TABLE IF EXISTS public.nao_existe", false, "",
       {{"NOTICE", "00000", "table \"nao_existe\" does not exist, skipping"}},
       {"Aviso do servidor: table \"nao_existe\" does not exist, skipping [NOTICE 00000]"}},
      {"what a failing statement said before its error",
       "DO $$BEGIN RAISE NOTICE 'antes'; RAISE EXCEPTION 'falhou'; END$$", true, "",
       {{"NOTICE", "00000", "antes"}}, {"Aviso do servidor: antes [NOTICE 00000]"}},
      {"a line break in the text and the subject",
       "DO $$BEGIN RAISE NOTICE E'linha\\nFAKE LINE'; END$$", false, "\"public\".\"evil\nFAKE\"",
       {{"NOTICE", "00000", "linha\nFAKE LINE"}},
       {"Aviso do servidor (\"public\".\"evil\\nFAKE\"): linha\\nFAKE LINE [NOTICE 00000]"}},
      {"a statement that says nothing", "SELECT 1", false, "", {}, {}},
  };
  auto c = Open();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    testsupport::LogCapture log;
    c.SetNoticeSubject(k.subject);
    testing::internal::CaptureStderr();
    auto r = c.Exec(k.sql);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    c.SetNoticeSubject({});
    EXPECT_EQ(r.has_value(), !k.fails);
    EXPECT_EQ(stderrText, "");
    EXPECT_EQ(said(c.TakeNotices()), k.want);
    EXPECT_EQ(log.Starting("Aviso do servidor"), k.lines);
  }
}

TEST_F(Notices, TakenOnceTheNewestKept) {
  auto c = Open();
  testsupport::LogCapture log;
  const int sent = static_cast<int>(db::pg::Conn::kKeptNotices) + 6;
  ASSERT_TRUE(c.Exec("DO $$BEGIN FOR i IN 1.." + std::to_string(sent) + " LOOP RAISE NOTICE 'n%', i; END LOOP; END$$"));
  ASSERT_TRUE(c.Exec("DO $$BEGIN RAISE NOTICE 'depois'; END$$"));
  const auto kept = c.TakeNotices();
  ASSERT_EQ(kept.size(), db::pg::Conn::kKeptNotices);
  // The oldest went first: the last of the loop and the next statement's stay.
  EXPECT_EQ(kept.front().message, "n" + std::to_string(sent - static_cast<int>(db::pg::Conn::kKeptNotices) + 2));
  EXPECT_EQ(kept[kept.size() - 2].message, "n" + std::to_string(sent));
  EXPECT_EQ(kept.back().message, "depois");
  EXPECT_TRUE(c.TakeNotices().empty()) << "handed over once";
  // Every one of them was logged all the same.
  EXPECT_EQ(log.Starting("Aviso do servidor: n").size(), static_cast<std::size_t>(sent));
  // A session that is not open says nothing and keeps nothing.
  db::pg::Conn none;
  EXPECT_TRUE(none.TakeNotices().empty());
  EXPECT_EQ(none.ServerVersionNum(), 0);
}

TEST_F(Notices, ServerVersionIsTheServers) {
  auto c = Open();
  auto v = c.QueryValue<std::int32_t>("SELECT current_setting('server_version_num')::int");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(c.ServerVersionNum(), *v);
  EXPECT_GE(c.ServerVersionNum(), 120000);
}

}  // namespace
}  // namespace limpera::dbtest
