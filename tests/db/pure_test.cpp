// Pure pieces: quoting, durations, the activity classification, the
// aggregate of estimates, and the mapping of connection errors.
#include <gtest/gtest.h>

#include "db/activity_level.h"
#include "db/conn_errors.h"
#include "db/server_version.h"
#include "db/potential.h"
#include "db/table_info.h"

namespace limpera::db {
namespace {

// Quoting is unconditional, so case, spaces and non-ASCII letters reach the server unchanged. An
// inner quote is doubled before the outer pair is added: a name that is a single quote becomes
// four, and an empty name is just the outer pair.
TEST(QuoteIdent, QuotesEveryNameAndDoublesInnerQuotes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"orders", "\"orders\""},
      {"", "\"\""},
      {"we\"ird", "\"we\"\"ird\""},
      {"\"", "\"\"\"\""},
      {"Sales Q1", "\"Sales Q1\""},
      {"<b>x</b>", "\"<b>x</b>\""},
      {"ção", "\"ção\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIdent(c.in), c.want) << c.in;
  // Each part is quoted separately and the dot stays outside; quoted as one string, the pair would
  // be a single name containing a dot.
  EXPECT_EQ(QualifiedName("public", "orders"), "\"public\".\"orders\"");
  EXPECT_EQ(QualifiedName("Sales Q1", "we\"ird <b>x</b>"), "\"Sales Q1\".\"we\"\"ird <b>x</b>\"");
}

// Minutes are the largest unit, so 3661 seconds is 61 minutes and 1 second, not an hour and more.
// Zero seconds are dropped once there is a minute, but 0 alone still prints "0s".
TEST(HumanDur, SecondsAndMinutes) {
  struct Case {
    int in;
    const char* want;
  } cases[] = {{0, "0s"}, {45, "45s"}, {59, "59s"}, {60, "1m"}, {61, "1m1s"}, {120, "2m"}, {125, "2m5s"}, {3600, "60m"}, {3661, "61m1s"}};
  for (const auto& c : cases) EXPECT_EQ(HumanDur(c.in), c.want) << c.in;
}

// Builds a measurement from pairs of member pointer and value, so a case names only the fields it
// is about and the rest keep their defaults. With the default limit of 100, totalConns reads
// directly as a percentage.
ActivityLevel counts(std::initializer_list<std::pair<int ActivityLevel::*, int>> fields, int maxConn = 100) {
  ActivityLevel a;
  a.maxConnections = maxConn;
  for (auto [f, v] : fields) a.*f = v;
  // Derived after the loop, because hiddenConns may have been set by the list.
  a.restricted = a.hiddenConns > 0;
  return a;
}

// Most cases sit in pairs on either side of a threshold: a transaction of 120 seconds warns and
// 119 only asks for attention, 30 asks for attention and 29 is safe. The same is done for queries
// at 120 and 60 seconds, open idle transactions at 20 and 5, and connections at 90 and 75 percent.
TEST(ClassifyActivityLevel, BoundariesAndOrder) {
  using A = ActivityLevel;
  // Warnings carry this prefix and the suffix below, attention messages only attSuffix, and the
  // safe and unknown texts neither. Messages are compared in full, so a change of wording has to
  // be made here as well.
  const std::string warnPrefix = "Alto risco de travamento/demora. ";
  const std::string warnSuffix =
      " Operações de manutenção com lock exclusivo para manutenção, podem congelar o banco, congelar outros sistemas e "
      "ERPs conectados ou demorar excessivamente para rodar.";
  const std::string attSuffix = " Execute com cautela (modo rápido) e em horário de menor uso, se possível.";
  // Several cases set more than one field to fix which rule wins: hidden sessions beat aborted
  // transactions, those beat blocked connections and long transactions, and blocked connections
  // beat xid locks. The connection percentage is truncated: 9 of 10 gives 90 and warns, 2 of 3
  // gives 66 and stays below the 75 needed for attention.
  struct Case {
    const char* name;
    ActivityLevel in;
    // An empty message means the text is not compared in that case; level and label are still
    // checked.
    std::string level, message;
  } cases[] = {
      {"nothing", counts({}), "safe",
       "Atividade baixa: não foram detectadas transações longas nem contenção. Pode executar a manutenção."},
      {"aborted beats everything", counts({{&A::idleInTxAborted, 1}, {&A::blockedConns, 3}, {&A::longestXactSec, 500}}),
       "warning", warnPrefix + "Há transações abandonadas no banco — evite a manutenção." + warnSuffix},
      {"blocked", counts({{&A::blockedConns, 1}, {&A::xidLockConns, 1}}), "warning",
       warnPrefix + "Há conexões esperando liberação no banco — evite a manutenção." + warnSuffix},
      {"xid", counts({{&A::xidLockConns, 1}}), "warning",
       warnPrefix + "Há transações paradas segurando o banco — risco de travar." + warnSuffix},
      {"xact 120", counts({{&A::longestXactSec, 120}}), "warning",
       warnPrefix + "Transação aberta há muito tempo — risco de travar." + warnSuffix},
      {"xact 119", counts({{&A::longestXactSec, 119}}), "attention",
       "Existe atividade de longa duração no banco — a manutenção pode demorar." + attSuffix},
      {"xact 30", counts({{&A::longestXactSec, 30}}), "attention",
       "Existe atividade de longa duração no banco — a manutenção pode demorar." + attSuffix},
      {"xact 29", counts({{&A::longestXactSec, 29}}), "safe", ""},
      {"query 120", counts({{&A::longestQuerySec, 120}}), "warning",
       warnPrefix + "Há uma consulta rodando há muito tempo — a manutenção pode ficar bloqueada." + warnSuffix},
      {"query 60", counts({{&A::longestQuerySec, 60}}), "attention",
       "Existe atividade de longa duração no banco — a manutenção pode demorar." + attSuffix},
      {"query 59", counts({{&A::longestQuerySec, 59}}), "safe", ""},
      {"idle in tx 20", counts({{&A::idleInTx, 20}}), "warning",
       warnPrefix + "Há muitas transações abertas no banco — risco de travar." + warnSuffix},
      {"idle in tx 19", counts({{&A::idleInTx, 19}}), "attention",
       "Há várias transações abertas no banco — a manutenção pode demorar." + attSuffix},
      {"idle in tx 5", counts({{&A::idleInTx, 5}}), "attention",
       "Há várias transações abertas no banco — a manutenção pode demorar." + attSuffix},
      {"idle in tx 4", counts({{&A::idleInTx, 4}}), "safe", ""},
      {"90 of 100", counts({{&A::totalConns, 90}}), "warning",
       warnPrefix + "O banco está no limite de conexões — a manutenção precisa de conexões livres." + warnSuffix},
      {"89 of 100", counts({{&A::totalConns, 89}}), "attention",
       "O banco está com muitas conexões em uso — a manutenção pode demorar." + attSuffix},
      {"75 of 100", counts({{&A::totalConns, 75}}), "attention",
       "O banco está com muitas conexões em uso — a manutenção pode demorar." + attSuffix},
      {"74 of 100", counts({{&A::totalConns, 74}}), "safe", ""},
      {"limit 0 means 100", counts({{&A::totalConns, 90}}, 0), "warning",
       warnPrefix + "O banco está no limite de conexões — a manutenção precisa de conexões livres." + warnSuffix},
      {"9 of 10 truncates to 90", counts({{&A::totalConns, 9}}, 10), "warning",
       warnPrefix + "O banco está no limite de conexões — a manutenção precisa de conexões livres." + warnSuffix},
      {"2 of 3 is 66", counts({{&A::totalConns, 2}}, 3), "safe", ""},
      {"hidden beats aborted", counts({{&A::hiddenConns, 1}, {&A::idleInTxAborted, 1}}, 0), "unknown",
       "Permissões insuficientes: o usuário da conexão não enxerga o estado das outras sessões no pg_stat_activity "
       "(state/xact ocultos — não é possível afirmar que é seguro). Conecte com um superusuário ou conceda pg_monitor "
       "(ou pg_read_all_stats) ao usuário do limpera, ou reinicie a análise com um usuário com acesso."},
  };
  for (auto& c : cases) {
    // Works on a copy because the classification writes its result into the object it is given.
    ActivityLevel a = c.in;
    ClassifyActivityLevel(a);
    EXPECT_EQ(a.level, c.level) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(a.message, c.message) << c.name;
    }
    // The label follows from the level alone. Whatever is not one of the three named levels lands
    // on "Sem permissão", which is meant for "unknown".
    const char* label = a.level == "safe" ? "Banco livre" : a.level == "attention" ? "Atenção" : a.level == "warning" ? "Não execute agora" : "Sem permissão";
    EXPECT_EQ(a.label, label) << c.name;
  }
}

TEST(ClassifyActivityLevel, ConnectionLimitFallback) {
  ActivityLevel a;
  a.maxConnections = 0;
  ClassifyActivityLevel(a);
  // The fallback of 100 is written back into the measurement, so a later reader of the field sees
  // the limit that was used for the percentage.
  EXPECT_EQ(a.maxConnections, 100);
  // Set up by hand with both the count and the flag, and with the limit left at its default. That
  // it is still 0 afterwards shows that the restricted case is settled before the fallback is
  // applied.
  ActivityLevel restricted;
  restricted.hiddenConns = 1;
  restricted.restricted = true;
  ClassifyActivityLevel(restricted);
  EXPECT_EQ(restricted.maxConnections, 0) << "a restricted measurement keeps the limit as read";
}

TEST(AggregatePotentialFrom, SumsAndAverages) {
  // The middle entry has no percentage. It counts as actionable but stays out of the average,
  // which is therefore (10 + 20) / 2 = 15 and not 30 / 3 = 10; the bytes add up to 100 + 0 + 250.
  EstimatedPotential a{{}, 10.0, 100}, b{{}, std::nullopt, 0}, c{{}, 20.0, 250};
  std::vector<EstimatedPotential> three{a, b, c};
  auto agg = AggregatePotentialFrom(three);
  EXPECT_EQ(agg.nActionable, 3);
  EXPECT_EQ(agg.totalRecoverableBytes, 350);
  // Stops the test here if there is no average, since the next line dereferences it.
  ASSERT_TRUE(agg.avgBloatPct);
  EXPECT_DOUBLE_EQ(*agg.avgBloatPct, 15.0);

  // With no entries there is nothing to divide by, so the average must be absent and not zero,
  // which would read as a measured figure.
  auto empty = AggregatePotentialFrom({});
  EXPECT_EQ(empty.nActionable, 0);
  EXPECT_EQ(empty.totalRecoverableBytes, 0);
  EXPECT_FALSE(empty.avgBloatPct);
  EXPECT_EQ(empty.TotalRecoverablePretty(), "0 B");

  // Two entries without figures: the count is 2, yet the average must stay empty, so its divisor
  // cannot be the number of entries.
  std::vector<EstimatedPotential> noFigures{b, b};
  auto none = AggregatePotentialFrom(noFigures);
  EXPECT_EQ(none.nActionable, 2);
  EXPECT_FALSE(none.avgBloatPct);

  // The exact mean is 10.1666…; a result rounded to one or two decimals would fail this
  // comparison.
  std::vector<EstimatedPotential> unrounded{{{}, 10.1, 0}, {{}, 10.2, 0}, {{}, 10.2, 0}};
  EXPECT_DOUBLE_EQ(*AggregatePotentialFrom(unrounded).avgBloatPct, (10.1 + 10.2 + 10.2) / 3);
}

// The result is percentage times size over 100, cut down to whole bytes. A missing percentage or a
// size of zero or less gives 0, so a size of -10 at 50 percent does not produce -5 and lower a
// total.
TEST(RecoverableBytesFor, TruncatesAndNeedsBothFigures) {
  EXPECT_EQ(RecoverableBytesFor(12.5, 1000), 125);
  EXPECT_EQ(RecoverableBytesFor(33.3, 1000), 332);  // 332.99999… truncated
  EXPECT_EQ(RecoverableBytesFor(std::nullopt, 1000), 0);
  EXPECT_EQ(RecoverableBytesFor(50.0, 0), 0);
  EXPECT_EQ(RecoverableBytesFor(50.0, -10), 0);
  EXPECT_EQ(RecoverableBytesFor(0.0, 1000), 0);
}

// Messages as libpq 15 and the server print them (captured from real
// attempts; the live connect tests check the same mapping again).
TEST(FriendlyConnError, RulesInOrder) {
  // The mapping goes by wording, so the order of the rules decides when a text fits two of them:
  // the one with both "timeout" and "does not exist" must be reported as a timeout, not as a
  // missing database. A text that fits no rule is passed on after a fixed prefix with its capital
  // letters intact, as "Something Else" shows.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"connection to server at \"127.0.0.1\", port 21703 failed: FATAL:  password authentication failed for user \"limpera_admin\"",
       "Credenciais inválidas. Verifique usuário e senha."},
      {"could not translate host name \"no-such-host.invalid\" to address: Name or service not known",
       "Servidor não encontrado. Verifique o endereço."},
      {"dial tcp: lookup x: no such host", "Servidor não encontrado. Verifique o endereço."},
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?",
       "Servidor indisponível. Verifique se o PostgreSQL está ativo."},
      {"could not connect to server: No route", "Servidor indisponível. Verifique se o PostgreSQL está ativo."},
      {"connection to server at \"127.0.0.1\", port 5 failed: timeout expired",
       "Conexão expirou. Verifique a rede e o endereço do servidor."},
      {"i/o timed out", "Conexão expirou. Verifique a rede e o endereço do servidor."},
      {"timeout while database \"x\" does not exist", "Conexão expirou. Verifique a rede e o endereço do servidor."},
      {"FATAL:  no pg_hba.conf entry for host \"127.0.0.1\"", "Acesso negado pelo servidor. Verifique as regras de acesso."},
      {"connection to server at \"127.0.0.1\", port 21703 failed: FATAL:  database \"nodb\" does not exist",
       "Banco de dados não encontrado."},
      {"connection to server at \"127.0.0.1\", port 36354 failed: server does not support SSL, but SSL was required",
       "O servidor recusou a conexão com criptografia (TLS) e também falhou sem TLS. Verifique as regras de acesso (pg_hba.conf) e o endereço."},
      {"Server refused TLS connection",
       "O servidor recusou a conexão com criptografia (TLS) e também falhou sem TLS. Verifique as regras de acesso (pg_hba.conf) e o endereço."},
      {"fe_sendauth: no password supplied", "Falha na conexão: fe_sendauth: no password supplied"},
      {"Something Else", "Falha na conexão: Something Else"},
  };
  for (const auto& c : cases) {
    // No SQLSTATE is given, so the mapping has to work from the message alone.
    pg::Error e{pg::ErrorKind::Connection, c.text, {}};
    EXPECT_EQ(FriendlyConnError(e), c.want) << c.text;
  }
}

// The refusal of an old server is shown as it is, whatever words it holds
// that another rule would take (a version that "timed out" of support).
TEST(ServerVersion, OldServersAreRefusedNamingTheirVersion) {
  struct Case {
    int num;
    const char* text;
    bool supported;
  } cases[] = {
      {110022, "11.22", false}, {100023, "10.23", false}, {90624, "9.6", false}, {80423, "8.4", false},
      {120000, "12.0", true}, {120022, "12.22", true}, {170012, "17.12", true},
      {190000, "19.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerVersionText(c.num), c.text) << c.num;
    EXPECT_EQ(IsSupportedServer(c.num), c.supported) << c.num;
  }
  const pg::Error refusal = UnsupportedServer(110022);
  EXPECT_EQ(refusal.kind, pg::ErrorKind::Unsupported);
  EXPECT_FALSE(refusal.IsConnectionFailure());
  EXPECT_EQ(FriendlyConnError(refusal),
            "O servidor é PostgreSQL 11.22, que o limpera não suporta: é preciso PostgreSQL 12 ou mais recente.");
  EXPECT_EQ(FriendlyConnError(pg::Error{pg::ErrorKind::Unsupported, "timed out database does not exist", {}}),
            "timed out database does not exist");
}

// Letter case must not matter, and the word "refused" is not enough: "Connection refused" means
// that nothing answered on the port, which is a different failure from a server that turns down
// encryption.
TEST(IsTLSRefused, RecognisesEveryWording) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"connection to server at \"127.0.0.1\", port 36354 failed: server does not support SSL, but SSL was required", true},
      {"SERVER REFUSED TLS", true},
      {"pq: refused TLS connection", true},
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused", false},
      {"password authentication failed", false},
      {"", false},
  };
  for (const auto& c : cases) {
    pg::Error e{pg::ErrorKind::Connection, c.text, {}};
    EXPECT_EQ(e.IsTLSRefused(), c.want) << c.text;
  }
}

// Only a report the server sent counts: the same code on a lost session or
// on a client-side error means something else.
TEST(ErrorTests, OnlyServerReportsHaveACondition) {
  using enum pg::ServerCondition;
  // 40P01 and 57014 appear twice, once as a server report and once with another kind, where the
  // condition must be None. Other and None differ: Other is a server report without a condition of
  // its own, such as 57P01 or one with no code, while None means the server reported nothing.
  struct Case {
    pg::ErrorKind kind;
    const char* sqlstate;
    pg::ServerCondition want;
  } cases[] = {
      {pg::ErrorKind::Server, "40P01", DeadlockDetected},
      {pg::ErrorKind::Server, "57014", QueryCanceled},
      {pg::ErrorKind::Server, "22012", Other},
      {pg::ErrorKind::Server, "57P01", Other},
      {pg::ErrorKind::Server, "", Other},
      {pg::ErrorKind::Client, "40P01", None},
      {pg::ErrorKind::Connection, "57014", None},
      {pg::ErrorKind::Busy, "", None},
  };
  for (const auto& c : cases) {
    pg::Error e{c.kind, "x", c.sqlstate};
    // The kind is cast to int so that it can be printed; a scoped enum has no stream output of its
    // own.
    EXPECT_EQ(e.Condition(), c.want) << c.sqlstate << " kind " << static_cast<int>(c.kind);
    // Both helpers have to agree with Condition() in every row, so they must also be false for a
    // matching code on a client or connection error.
    EXPECT_EQ(e.IsDeadlockDetected(), c.want == DeadlockDetected) << c.sqlstate;
    EXPECT_EQ(e.IsQueryCanceled(), c.want == QueryCanceled) << c.sqlstate;
  }
}

}  // namespace
}  // namespace limpera::db
