// The judgement made before a blocker is signalled.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vacuum/safe_to_terminate.h"

namespace limpera::vacuum {
namespace {

db::ActivityInfo sample(std::optional<std::string> state, std::optional<std::string> query,
                        std::optional<std::int64_t> age) {
  db::ActivityInfo a;
  a.PID = 42;
  a.State = std::move(state);
  a.QuerySnippet = std::move(query);
  a.QueryAgeS = age;
  return a;
}

TEST(IsSafeToTerminate, FirstMatchingRowDecides) {
  struct Case {
    const char* what;
    db::ActivityInfo info;
    bool safe;
    std::string reason;
  };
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
  // "SET a = 'ção…'": the 30th byte falls inside a two-byte character.
  std::string q = "SET application_name = 'çãoçãoção'";
  auto v = IsSafeToTerminate(sample("idle in transaction", q, 1));
  EXPECT_TRUE(v.safe);
  EXPECT_EQ(v.reason, "conexão de pool inativa (" + q.substr(0, 30) + ")");
}

TEST(IsSafeToTerminate, IdleLimitIsAdjustable) {
  auto info = sample("idle in transaction", "SELECT 1", 2);
  EXPECT_FALSE(IsSafeToTerminate(info, 2).safe);
  auto v = IsSafeToTerminate(info, 1);
  EXPECT_TRUE(v.safe);
  EXPECT_EQ(v.reason, "conexão inativa há 2s (abandonada)");
}

}  // namespace
}  // namespace limpera::vacuum
