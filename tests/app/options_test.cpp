#include "app/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace limpera::app {
namespace {

TEST(ParseOptions, SpellingsAndValues) {
  // Every row states all the fields, so an option that disturbs another one is noticed. One dash
  // or two, and "=" or a separate word, mean the same. The alias keeps its own flag: "--web" sets
  // web and leaves browser false.
  struct Case {
    std::vector<std::string> args;
    bool version, browser, web, noBrowser;
    std::string host;
    int port;
  } cases[] = {
      {{}, false, false, false, false, "127.0.0.1", 0},
      {{"--version"}, true, false, false, false, "127.0.0.1", 0},
      {{"-version"}, true, false, false, false, "127.0.0.1", 0},
      {{"-browser", "--web"}, false, true, true, false, "127.0.0.1", 0},
      {{"-no-browser", "-port", "8080"}, false, false, false, true, "127.0.0.1", 8080},
      {{"--port=9000", "-host=::1"}, false, false, false, false, "::1", 9000},
      {{"--host", "0.0.0.0", "-port=1"}, false, false, false, false, "0.0.0.0", 1},
      // A value that looks like an option stays a value.
      {{"--host", "-browser"}, false, false, false, false, "-browser", 0},
      {{"--no-browser", "--web"}, false, false, true, true, "127.0.0.1", 0},
      // The ends of the port range.
      {{"--port", "65535"}, false, false, false, false, "127.0.0.1", 65535},
      {{"--port=0"}, false, false, false, false, "127.0.0.1", 0},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto o = ParseOptions(c.args, err);
    ASSERT_TRUE(o.has_value()) << ::testing::PrintToString(c.args) << err.str();
    EXPECT_EQ(o->version, c.version);
    EXPECT_EQ(o->browser, c.browser);
    EXPECT_EQ(o->web, c.web);
    EXPECT_EQ(o->noBrowser, c.noBrowser);
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(ParseOptions, HelpListsEveryOptionWithItsText) {
  for (const char* flag : {"-h", "--help"}) {
    std::ostringstream err;
    auto o = ParseOptions({flag}, err);
    ASSERT_FALSE(o.has_value());
    // Help ends parsing without options, yet counts as success.
    EXPECT_EQ(o.error(), 0);
    for (const char* text : {"Exibe a versão do limpera e sai", "Abrir no navegador web em vez da janela nativa",
                             "Alias de --browser", "Não abrir janela nativa nem navegador (modo headless)",
                             "Endereço de bind", "Porta HTTP (padrão: automática)", "127.0.0.1"})
      EXPECT_NE(err.str().find(text), std::string::npos) << text;
    // The frame around them speaks the same language.
    for (const char* text : {"Uso: limpera [OPÇÕES]", "Opções:", "Exibe esta ajuda e sai", "--host TEXTO=127.0.0.1",
                             "--port INTEIRO "})
      EXPECT_NE(err.str().find(text), std::string::npos) << text << "\n" << err.str();
    // The command-line library's English wording must not leak through. "--host TEXT=" does not
    // match the translated "--host TEXTO=", because the "=" has to follow the second T directly.
    for (const char* text : {"Usage", "Options", "Print this help message and exit", "--host TEXT=", "--port INT "})
      EXPECT_EQ(err.str().find(text), std::string::npos) << text << "\n" << err.str();
  }
}

TEST(ParseOptions, BadInputIsStatusTwoWithUsage) {
  // Cut to 16 bits, 70000 would become 4464 and 65536 would become 0, which is itself accepted as
  // "automatic". The value therefore has to be checked before it is narrowed.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"}, {"-x"}, {"--port", "abc"}, {"--port=12x"}, {"--port"}, {"--host"}, {"stray"},
      // Outside 0–65535: never bound modulo 65536.
      {"--port", "70000"}, {"--port", "65536"}, {"--port=-1"}, {"-port", "4294967296"},
  };
  for (const auto& args : bad) {
    std::ostringstream err;
    auto o = ParseOptions(args, err);
    ASSERT_FALSE(o.has_value()) << ::testing::PrintToString(args);
    EXPECT_EQ(o.error(), 2) << ::testing::PrintToString(args);
    // One option's help text stands for the whole usage text, which follows the message that opens
    // with the program's name.
    EXPECT_NE(err.str().find("Endereço de bind"), std::string::npos) << err.str();
    EXPECT_TRUE(err.str().starts_with("limpera: ")) << err.str();
  }
}

}  // namespace
}  // namespace limpera::app

namespace limpera::app {
namespace {

// The subcommands take psql's options: -h is the host after them, and what
// is not given stays empty for libpq to fill in.
TEST(ParseOptions, SubcommandsTakePsqlOptions) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    CommandOptions want;
  } cases[] = {
      {{"diagnose"}, Command::Diagnose, {}},
      {{"diagnose", "-h", "db1", "-p", "5433", "-U", "dba", "-d", "shop", "--json"},
       Command::Diagnose,
       {.host = "db1", .port = 5433, .user = "dba", .dbname = "shop", .json = true}},
      {{"run", "--host=/var/run/postgresql", "--port=6432", "--username", "x", "--dbname=y"},
       Command::Run,
       {.host = "/var/run/postgresql", .port = 6432, .user = "x", .dbname = "y"}},
      // Short options glued to their values, as psql takes them.
      {{"run", "-hdb2", "-p5432", "-Uops"}, Command::Run, {.host = "db2", .port = 5432, .user = "ops"}},
      {{"run", "--quick", "--no-reindex", "--table", "public.orders", "--max-cycles", "3", "--threshold", "2.5",
        "--min-dead", "0", "--never-terminate", "--json"},
       Command::Run,
       {.threshold = 2.5, .minDead = 0, .json = true, .quick = true, .noReindex = true, .table = "public.orders",
        .maxCycles = 3, .neverTerminate = true}},
      {{"run", "--online"}, Command::Run, {.online = true}},
      {{"run", "--all-indexes"}, Command::Run, {.allIndexes = true}},
      {{"diagnose", "--threshold=0", "--min-dead=1000000"}, Command::Diagnose, {.threshold = 0, .minDead = 1000000}},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto o = ParseOptions(c.args, err);
    ASSERT_TRUE(o.has_value()) << ::testing::PrintToString(c.args) << err.str();
    EXPECT_EQ(o->command, c.command);
    const auto& g = o->cmd;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(g.host, c.want.host);
    EXPECT_EQ(g.port, c.want.port);
    EXPECT_EQ(g.user, c.want.user);
    EXPECT_EQ(g.dbname, c.want.dbname);
    EXPECT_EQ(g.threshold, c.want.threshold);
    EXPECT_EQ(g.minDead, c.want.minDead);
    EXPECT_EQ(g.json, c.want.json);
    EXPECT_EQ(g.quick, c.want.quick);
    EXPECT_EQ(g.noReindex, c.want.noReindex);
    EXPECT_EQ(g.allIndexes, c.want.allIndexes);
    EXPECT_EQ(g.table, c.want.table);
    EXPECT_EQ(g.maxCycles, c.want.maxCycles);
    EXPECT_EQ(g.neverTerminate, c.want.neverTerminate);
    EXPECT_EQ(g.online, c.want.online);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(ParseOptions, HelpOfASubcommandIsItsOwnAndOnlyUnderDoubleDash) {
  std::ostringstream err;
  auto o = ParseOptions({"run", "--help"}, err);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error(), 0);
  for (const char* text : {"Uso: limpera run [OPÇÕES]", "-h,--host", "--never-terminate", "--max-cycles", "--all-indexes"})
    EXPECT_NE(err.str().find(text), std::string::npos) << text << "\n" << err.str();
  EXPECT_EQ(err.str().find("--no-browser"), std::string::npos) << err.str();
  // Under a subcommand -h wants its host, as in psql.
  std::ostringstream err2;
  auto missing = ParseOptions({"diagnose", "-h"}, err2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), 2);
}

// Every complaint is the program's own, in Portuguese, with the usage of
// what was being parsed; none of the option parser's English gets through.
TEST(ParseOptions, ErrorsAreInPortuguese) {
  struct Case {
    std::vector<std::string> args;
    std::string line;   // the first line of standard error
    std::string usage;  // a text of the usage that follows
  } cases[] = {
      {{"--bogus"}, "limpera: opção desconhecida: --bogus", "Endereço de bind"},
      {{"--bogus=1"}, "limpera: opção desconhecida: --bogus", "Endereço de bind"},
      {{"stray"}, "limpera: argumento inesperado: stray", "Endereço de bind"},
      {{"--port", "99999"}, "limpera: valor inválido para --port: \"99999\" (esperado um número inteiro de 0 a 65535)",
       "Endereço de bind"},
      {{"--port=abc"}, "limpera: valor inválido para --port: \"abc\" (esperado um número inteiro de 0 a 65535)",
       "Endereço de bind"},
      {{"--port"}, "limpera: a opção --port precisa de um valor", "Endereço de bind"},
      {{"run", "--bogus"}, "limpera: opção desconhecida: --bogus", "Uso: limpera run"},
      {{"run", "extra"}, "limpera: argumento inesperado: extra", "Uso: limpera run"},
      {{"diagnose", "run"}, "limpera: argumento inesperado: run", "Uso: limpera diagnose"},
      {{"diagnose", "--quick"}, "limpera: opção desconhecida: --quick", "Uso: limpera diagnose"},
      {{"run", "-p", "0"}, "limpera: valor inválido para --port: \"0\" (esperado um número inteiro de 1 a 65535)",
       "Uso: limpera run"},
      {{"run", "--max-cycles", "0"},
       "limpera: valor inválido para --max-cycles: \"0\" (esperado um número inteiro de 1 a 1000)", "Uso: limpera run"},
      {{"run", "--max-cycles"}, "limpera: a opção --max-cycles precisa de um valor", "Uso: limpera run"},
      {{"run", "--min-dead", "-5"},
       "limpera: valor inválido para --min-dead: \"-5\" (esperado um número inteiro de 0 a 9007199254740992)",
       "Uso: limpera run"},
      {{"diagnose", "--threshold", "1e3"}, "limpera: valor inválido para --threshold: \"1e3\" (esperado um número de 0 a 100)",
       "Uso: limpera diagnose"},
      {{"diagnose", "--threshold", "101"}, "limpera: valor inválido para --threshold: \"101\" (esperado um número de 0 a 100)",
       "Uso: limpera diagnose"},
      {{"--no-browser", "run"}, "limpera: --no-browser não se usa com run (as opções vêm depois dele)", "Uso: limpera run"},
      {{"--port", "8080", "diagnose"}, "limpera: --port não se usa com diagnose (as opções vêm depois dele)",
       "Uso: limpera diagnose"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto o = ParseOptions(c.args, err);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), 2);
    const std::string text = err.str();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.line) << text;
    EXPECT_NE(text.find(c.usage), std::string::npos) << text;
    for (const char* english : {"not expected", "not in range", "required", "Could not convert", "Usage", "The following", "Expected"})
      EXPECT_EQ(text.find(english), std::string::npos) << english << "\n" << text;
  }
}

}  // namespace
}  // namespace limpera::app
