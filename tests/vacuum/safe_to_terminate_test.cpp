// The judgement made before a blocker is signalled.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vacuum/safe_to_terminate.h"

namespace limpera::vacuum {
namespace {

// Checks, without a database, the verdict on whether a session that blocks a vacuum may be ended,
// and the Portuguese reason that goes with it. sample() builds a session in memory from state,
// statement and age; written() and withText() add to a copy of it what the statement alone does
// not show. The tables compare flag and exact reason, so a reworded message fails too. State
// matters as much as text: the same UPDATE is spared while active and ended when idle.
db::ActivityInfo sample(std::optional<std::string> state, std::optional<std::string> query,
                        std::optional<std::int64_t> age) {
  db::ActivityInfo a;
  a.pid = 42;
  a.state = std::move(state);
  a.querySnippet = std::move(query);
  a.queryAgeS = age;
  return a;
}

TEST(IsSafeToTerminate, FirstMatchingRowDecides) {
  struct Case {
    const char* what;
    db::ActivityInfo info;
    bool safe;
    std::string reason;
  };
  // The idle limit is strict: 30 s is spared, 31 s is ended, and a missing age counts as 0 s, so
  // it is spared. Pool clean-up needs no such age, hence SET passes at 2 s. Its text is trimmed
  // before the cut: 24 bytes up to the opening quote plus the 6 of "a-very" make 30, so the reason
  // lacks the closing quote.
  const Case cases[] = {
      {"aborted transaction", sample("idle in transaction (aborted)", "UPDATE t SET v = 1", 1), true,
       "conexão inativa (abandonada)"},
      {"pool clean-up in transaction", sample("idle in transaction", "DISCARD ALL", 1), true,
       "conexão de pool inativa (DISCARD ALL)"},
      {"pool clean-up cut at 30 bytes", sample("idle in transaction", "  SET application_name = 'a-very-long-name'", 2),
       true, "conexão de pool inativa (SET application_name = 'a-very)"},
      {"young idle transaction at 30 s", sample("idle in transaction", "SELECT 1", 30), false,
       "conexão inativa há 30s (pode estar em uso)"},
      {"old idle transaction at 31 s", sample("idle in transaction", "SELECT 1", 31), true,
       "conexão inativa há 31s (abandonada)"},
      {"idle transaction without age", sample("idle in transaction", "SELECT 1", std::nullopt), false,
       "conexão inativa há 0s (pode estar em uso)"},
      {"idle transaction after a write", sample("idle in transaction", "UPDATE t SET v = 1", 3), false,
       "conexão inativa há 3s (pode estar em uso)"},
      {"idle", sample("idle", "UPDATE t SET v = 1", 500), true, "conexão inativa com contenção"},
      {"active lower-case update", sample("active", "   update t set v = 1", 0), false,
       "operação de escrita em andamento"},
      {"active WITH … DELETE", sample("active", "WITH s AS (SELECT 1) DELETE FROM t", 0), false,
       "operação de escrita em andamento"},
      {"active commented update", sample("active", "/* job */ UPDATE t SET v = 1", 0), false,
       "operação de escrita em andamento"},
      {"active select", sample("active", "SELECT * FROM t", 100), true, "operação de leitura em andamento"},
      {"active without query", sample("active", std::nullopt, std::nullopt), true, "operação de leitura em andamento"},
      {"state with blanks is trimmed", sample("  idle\n", std::nullopt, std::nullopt), true,
       "conexão inativa com contenção"},
      {"state compared case-sensitively", sample("Idle", "SELECT 1", 1), false, "estado não identificado"},
      {"fast-path function call", sample("fastpath function call", "", 1), false, "estado não identificado"},
      {"state hidden from the login", sample(std::nullopt, std::nullopt, std::nullopt), false,
       "estado não identificado"},
  };
  for (const auto& c : cases) {
    auto v = IsSafeToTerminate(c.info);
    EXPECT_EQ(v.safe, c.safe) << c.what;
    EXPECT_EQ(v.reason, c.reason) << c.what;
  }
}

TEST(IsSafeToTerminate, PoolReasonCutsBytesNotCharacters) {
  // "SET a = 'ção…'": the 30th byte falls inside a two-byte character,
  // whose cut first byte is then written as an escape.
  std::string q = "SET application_name = 'çãoçãoção'";
  // Proves the premise before the verdict is checked: 24 bytes come before the first ç, then ç, ã
  // and o fill bytes 24 to 28, so byte 29, the last one kept, is the first half of the second ç.
  ASSERT_EQ(static_cast<unsigned char>(q[29]), 0xC3u);
  auto v = IsSafeToTerminate(sample("idle in transaction", q, 1));
  EXPECT_TRUE(v.safe);
  EXPECT_EQ(v.reason, "conexão de pool inativa (" + q.substr(0, 29) + "\\xc3)");
}

// The reason is written into log lines: a line break in another session's
// statement must not start a line of its own.
TEST(IsSafeToTerminate, PoolReasonEscapesLineBreaks) {
  auto v = IsSafeToTerminate(sample("idle in transaction", "SET a = 1;\n[x] forged\r\n", 1));
  EXPECT_TRUE(v.safe);
  // The trailing \r\n is trimmed away, while the inner line break becomes a backslash and an n.
  // The trimmed text has 21 bytes, so the 30-byte cut plays no part here.
  EXPECT_EQ(v.reason, "conexão de pool inativa (SET a = 1;\\n[x] forged)");
}

db::ActivityInfo written(db::ActivityInfo a) {
  a.holdsXid = true;
  return a;
}

db::ActivityInfo withText(db::ActivityInfo a, std::string text, bool cut) {
  // querySnippet keeps what sample() put there, so a row can pair a short snippet with a longer
  // text that contradicts it.
  a.queryText = std::move(text);
  a.queryCut = cut;
  return a;
}

// What a statement's first words hide: a transaction that has written, a
// text cut short, a write past the snippet.
TEST(IsSafeToTerminate, WritesTheStatementDoesNotShow) {
  const std::string longWith =
      "WITH pad AS (SELECT pg_sleep(1) /* " + std::string(220, '-') + " */) DELETE FROM victim WHERE id = 1";
  struct Case {
    const char* what;
    db::ActivityInfo info;
    bool safe;
    std::string reason;
  };
  const Case cases[] = {
      {"reader whose transaction inserted", written(sample("active", "SELECT pg_sleep(25)", 3)), false,
       kWroteInTransactionReason},
      {"reader calling a function that wrote",
       written(sample("active", "SELECT count(*) FROM (SELECT write_slow()) s", 1)), false, kWroteInTransactionReason},
      {"writer whose transaction wrote", written(sample("active", "UPDATE t SET v = 1", 1)), false,
       kWroteInTransactionReason},
      {"write past the snippet, seen in the longer text",
       withText(sample("active", longWith.substr(0, 200), 1), longWith, false), false,
       "operação de escrita em andamento"},
      {"text cut by the server", withText(sample("active", "SELECT a, b, c FROM t", 1), "SELECT a, b, c FROM t", true),
       false, kCutQueryReason},
      {"reader, whole text, nothing written", withText(sample("active", "SELECT 1", 1), "SELECT 1", false), true,
       "operação de leitura em andamento"},
      // an idle transaction that wrote is never safe: ending it rolls its
      // writes back, however long it has been idle
      {"pool clean-up after a write", written(sample("idle in transaction", "SET application_name = 'x'", 2)), false,
       "conexão inativa há 2s (pode estar em uso)"},
      {"pool clean-up after a write, idle too long",
       written(sample("idle in transaction", "SET application_name = 'x'", 31)), false,
       "conexão inativa há 31s com escritas pendentes"},
      {"written transaction idle too long", written(sample("idle in transaction", "SELECT 1", 45)), false,
       "conexão inativa há 45s com escritas pendentes"},
      {"aborted past a savepoint, writes before it", written(sample("idle in transaction (aborted)", "INSERT INTO t VALUES (1)", 1)),
       false, "conexão inativa há 1s (pode estar em uso)"},
      {"aborted past a savepoint long ago", written(sample("idle in transaction (aborted)", "SELECT 1/0", 40)), false,
       kAbortedWithWritesReason},
      {"unknown state", written(sample(std::nullopt, std::nullopt, std::nullopt)), false, "estado não identificado"},
  };
  for (const auto& c : cases) {
    auto v = IsSafeToTerminate(c.info);
    EXPECT_EQ(v.safe, c.safe) << c.what;
    EXPECT_EQ(v.reason, c.reason) << c.what;
  }
}

// Which sessions only their pending writes keep from being ended (the run
// may allow it past the idle limit), and the rule each judgement names: a
// reason that counts seconds keeps its rule while the seconds grow.
TEST(IsSafeToTerminate, PendingWritesAndRules) {
  struct Case {
    const char* what;
    db::ActivityInfo info;
    bool safe;
    bool pendingWrites;
    SafetyRule rule;
  };
  const Case cases[] = {
      {"idle writer at the limit", written(sample("idle in transaction", "INSERT INTO t VALUES (1)", 30)), false, false,
       SafetyRule::YoungIdleTransaction},
      {"idle writer past the limit", written(sample("idle in transaction", "INSERT INTO t VALUES (1)", 31)), false, true,
       SafetyRule::IdleWithPendingWrites},
      {"idle writer long past the limit", written(sample("idle in transaction", "SELECT 1", 3600)), false, true,
       SafetyRule::IdleWithPendingWrites},
      {"aborted writer past the limit", written(sample("idle in transaction (aborted)", "SELECT 1/0", 31)), false, true,
       SafetyRule::AbortedWithWrites},
      {"idle reader past the limit", sample("idle in transaction", "SELECT 1", 31), true, false,
       SafetyRule::OldIdleTransaction},
      {"active writer, however old", written(sample("active", "SELECT pg_sleep(100)", 3600)), false, false,
       SafetyRule::WroteInTransaction},
      {"aborted reader", sample("idle in transaction (aborted)", "SELECT 1/0", 1), true, false,
       SafetyRule::AbortedTransaction},
      {"reader", sample("active", "SELECT 1", 1), true, false, SafetyRule::Reading},
  };
  for (const auto& c : cases) {
    auto v = IsSafeToTerminate(c.info);
    EXPECT_EQ(v.safe, c.safe) << c.what;
    EXPECT_EQ(v.pendingWrites, c.pendingWrites) << c.what;
    EXPECT_EQ(v.rule, c.rule) << c.what;
  }
}

db::ActivityInfo worker(std::string query, bool wrote = false) {
  db::ActivityInfo a = sample("active", std::move(query), 4);
  a.backendType = "autovacuum worker";
  a.holdsXid = wrote;
  return a;
}

// Vacuum's own workers, as pg_stat_activity shows them: an ordinary one may
// be cancelled (PostgreSQL cancels it too when a lock request waits for it),
// one preventing wraparound never (PostgreSQL never does either). A client
// session whose statement merely says so is judged as a client.
TEST(IsSafeToTerminate, AutovacuumWorkers) {
  struct Case {
    const char* what;
    db::ActivityInfo info;
    bool safe;
    std::string reason;
    SafetyRule rule;
  };
  const Case cases[] = {
      {"anti-wraparound vacuum", worker("autovacuum: VACUUM public.pedidos (to prevent wraparound)"), false,
       kAntiWraparoundReason, SafetyRule::AntiWraparoundVacuum},
      {"anti-wraparound vacuum analyze", worker("autovacuum: VACUUM ANALYZE \"Vendas\".\"x\" (to prevent wraparound)"),
       false, kAntiWraparoundReason, SafetyRule::AntiWraparoundVacuum},
      {"ordinary vacuum", worker("autovacuum: VACUUM public.pedidos"), true, kAutovacuumReason, SafetyRule::Autovacuum},
      {"ordinary analyze that wrote its statistics", worker("autovacuum: ANALYZE public.pedidos", true), true,
       kAutovacuumReason, SafetyRule::Autovacuum},
      {"client saying the words", sample("active", "SELECT '(to prevent wraparound)'", 1), true,
       "operação de leitura em andamento", SafetyRule::Reading},
  };
  for (const auto& c : cases) {
    auto v = IsSafeToTerminate(c.info);
    EXPECT_EQ(v.safe, c.safe) << c.what;
    EXPECT_EQ(v.reason, c.reason) << c.what;
    EXPECT_EQ(v.rule, c.rule) << c.what;
    EXPECT_FALSE(v.pendingWrites) << c.what;
  }
}

TEST(IsSafeToTerminate, PreparedTransactionsAreNeverSafe) {
  struct Case {
    std::optional<std::int64_t> age;
    std::string reason;
  };
  const Case cases[] = {
      {42, "transação preparada há 42s (liberada só por COMMIT PREPARED ou ROLLBACK PREPARED)"},
      {std::nullopt, "transação preparada (liberada só por COMMIT PREPARED ou ROLLBACK PREPARED)"},
  };
  for (const auto& c : cases) {
    auto v = IsSafeToTerminate(db::PreparedXact{"lote-7", "app", c.age, "1234"});
    EXPECT_FALSE(v.safe);
    EXPECT_FALSE(v.pendingWrites);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.rule, SafetyRule::PreparedTransaction);
  }
}

TEST(IsSafeToTerminate, IdleLimitIsAdjustable) {
  auto info = sample("idle in transaction", "SELECT 1", 2);
  // The second argument replaces the 30 s limit and is just as strict: an age of 2 s does not
  // exceed 2, but does exceed 1.
  EXPECT_FALSE(IsSafeToTerminate(info, 2).safe);
  auto v = IsSafeToTerminate(info, 1);
  EXPECT_TRUE(v.safe);
  EXPECT_EQ(v.reason, "conexão inativa há 2s (abandonada)");
}

}  // namespace
}  // namespace limpera::vacuum
