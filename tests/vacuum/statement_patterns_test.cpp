// Which statement texts count as writing, and which as a pool's clean-up.
#include <gtest/gtest.h>

#include "vacuum/statement_patterns.h"

namespace limpera::vacuum {
namespace {

struct Case {
  const char* text;
  bool expected;
};

TEST(IsUnsafeQuery, WritingStatementsAndNearMisses) {
  const Case cases[] = {
      // plain writes, any case, with leading white space
      {"INSERT INTO t VALUES (1)", true},
      {"   update t set v = 1", true},
      {"\n\t DeLeTe FROM t", true},
      {"MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE", true},
      {"TRUNCATE t", true},
      {"DROP TABLE t", true},
      {"ALTER TABLE t ADD COLUMN c int", true},
      {"REINDEX TABLE t", true},
      {"vacuum t", true},
      {"CLUSTER t", true},
      // prefixes: a longer word starting with the keyword matches too
      {"INSERTX", true},
      {"updated_at_refresh()", true},
      {"DROPPED", true},
      // words that need white space after them
      {"COPY t FROM stdin", true},
      {"copy\tt to stdout", true},
      {"COPYRIGHT", false},
      {"COPY", false},
      {"CALL proc()", true},
      {"CALLBACK()", false},
      {"LOCK TABLE t", true},
      {"lock\nt", true},
      {"LOCKED", false},
      {"CREATE INDEX i ON t (c)", true},
      {"create\n  index concurrently i on t (c)", true},
      {"CREATE TABLE x (a int)", false},
      {"CREATE UNIQUE INDEX i ON t (c)", false},
      {"DO $$ BEGIN NULL; END $$", true},
      {"do  $body$ begin end $body$", true},
      {"DO 'x'", false},
      // WITH … followed anywhere by a whole writing word, across lines
      {"WITH s AS (SELECT 1) UPDATE t SET v = 1", true},
      {"with x as (\n  select 1\n)\ndelete from t using x", true},
      {"WITH a AS (SELECT 1), b AS (INSERT INTO t VALUES (1) RETURNING *) SELECT * FROM b", true},
      {"WITH s AS (SELECT 1) MERGE INTO t USING s ON true WHEN MATCHED THEN DO NOTHING", true},
      {"WITH s AS (SELECT updated FROM t) SELECT * FROM s", false},
      {"WITH s AS (SELECT 1) SELECT upsert_count FROM s", false},
      {"WITH s AS (SELECT 1 AS update_) SELECT * FROM s", false},
      {"WITH\tx AS (SELECT 1) SELECT 'update' FROM x", true},  // a quoted word still counts: kept, not cancelled
      {"WITHOUT UPDATE", false},
      // readers and others
      {"SELECT * FROM t", false},
      {"select * from t for update", false},
      {"SHOW work_mem", false},
      {"", false},
      {"   \n\t ", false},
      {"(UPDATE)", false},
      // leading comments do not hide a write
      {"/* app=orders */ UPDATE t SET v = 1", true},
      {"-- nightly job\nDELETE FROM t", true},
      {"/* outer /* nested */ still comment */\n insert into t values (1)", true},
      {"/* a */ -- b\n /* c */ WITH s AS (SELECT 1) UPDATE t SET v = 1", true},
      {"/* app */ SELECT 1", false},
      {"-- just a reader\nSELECT 1", false},
      // comments that hide the statement (snippet cut inside them)
      {"/* a very long comment that was cut before the statement", true},
      {"/* a */ -- cut", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnsafeQuery(c.text), c.expected) << "text: [" << c.text << "]";
}

// Texts whose first words do not tell the whole story: several statements
// in one string, a statement run by EXPLAIN ANALYZE, a prepared statement.
TEST(IsUnsafeQuery, WritesBehindTheFirstStatement) {
  const Case cases[] = {
      // one string, several statements (psql -c, scripts): any write counts
      {"BEGIN; UPDATE t SET v = 1", true},
      {"BEGIN; INSERT INTO victim VALUES (900001, 'x'); SELECT pg_sleep(25); COMMIT;", true},
      {"SELECT pg_sleep(5); delete from t", true},
      {"SELECT 1;\n/* next */ WITH s AS (SELECT 1) DELETE FROM t", true},
      {"SELECT 1; SELECT 2;", false},
      {"BEGIN; SELECT * FROM t; COMMIT", false},
      {"SELECT 1; -- done", false},
      {"SELECT 1;   ", false},
      // semicolons inside quotes, dollar quotes and comments split nothing
      {"SELECT ';DELETE FROM t'", false},
      {"SELECT 'it''s; update t' FROM t", false},
      {"SELECT \"a;update\" FROM t", false},
      {"SELECT $$; UPDATE t SET v = 1$$", false},
      {"SELECT $tag$ ; DELETE $ ; $tag$ FROM t", false},
      {"SELECT 1 /* ; DELETE FROM t */", false},
      {"SELECT 1 -- ; DELETE FROM t", false},
      {"SELECT $1; DELETE FROM t", true},  // $1 is a parameter, not a dollar quote
      // a quote the (cut) text never closes hides nothing after it
      {"SELECT 'unterminated; DELETE FROM t", false},
      // a comment cut open after a semicolon may hide a statement
      {"SELECT 1; /* cut inside a comm", true},
      // EXPLAIN runs its statement only with ANALYZE
      {"EXPLAIN ANALYZE UPDATE t SET v = 1", true},
      {"explain (analyse, buffers)\n delete from t", true},
      {"EXPLAIN (ANALYZE) WITH s AS (SELECT 1) INSERT INTO t SELECT * FROM s", true},
      {"EXPLAIN UPDATE t SET v = 1", false},
      {"EXPLAIN ANALYZE SELECT * FROM updates", false},
      // a prepared statement hides its text
      {"EXECUTE ins_order(1, 2)", true},
      {"/* app */ execute p", true},
      {"EXECUTED", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnsafeQuery(c.text), c.expected) << "text: [" << c.text << "]";
}

TEST(IsPoolCleanupStatement, WholeWordsAtTheStart) {
  const Case cases[] = {
      {"DISCARD ALL", true},
      {"  discard all", true},
      {"DEALLOCATE ALL", true},
      {"SET application_name = 'x'", true},
      {"set\nsearch_path to public", true},
      {"RESET ALL", true},
      {"UNLISTEN *", true},
      {"CLOSE c1", true},
      {"SET", true},
      {"SETTINGS", false},
      {"RESETTING", false},
      {"DISCARDED", false},
      {"CLOSED", false},
      {"SELECT set_config('a', 'b', false)", false},
      {"/* pool */ DISCARD ALL", false},
      {"UPDATE t SET v = 1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPoolCleanupStatement(c.text), c.expected) << "text: [" << c.text << "]";
}

}  // namespace
}  // namespace limpera::vacuum
