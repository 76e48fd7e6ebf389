/*
 * Feeds argument lists, without the program name, to ParseOptions and checks the three ways it can
 * end: filled options, error 0 after help, and error 2 after bad input. An absent value is
 * therefore not always a failure, and the caller has to look at error() to tell help from a
 * mistake. The string stream receives what would go to the user; it stays empty on success and
 * holds the usage text in the other two cases.
 */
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
