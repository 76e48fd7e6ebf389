// The manual page comes from the option table the parser uses.
#include <gtest/gtest.h>

#include <sstream>

#include "app/man_page.h"
#include "app/options.h"

namespace limpera::app {
namespace {

TEST(ManPage, ListsEveryOptionTheParserAcceptsWithItsHelpAndDefault) {
  const auto table = OptionTable();
  std::vector<std::string> names;
  for (const auto& o : table) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"version", "browser", "web", "no-browser", "host", "port"}));

  const std::string page = ManPage(table, "1.5.2", "2027-01-03");
  for (const auto& o : table) {
    std::string escapedName;
    for (char c : o.name) escapedName += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find("\\fB\\-\\-" + escapedName + "\\fR"), std::string::npos) << o.name;
    // Every option the page lists is one the parser takes.
    std::vector<std::string> args = {"--" + o.name};
    if (o.takesValue) args.push_back(o.name == "port" ? "8080" : "::1");
    std::ostringstream err;
    EXPECT_TRUE(ParseOptions(args, err).has_value()) << o.name << ": " << err.str();
  }
  EXPECT_NE(page.find("Endereço de bind (padrão: 127.0.0.1)"), std::string::npos);
  EXPECT_NE(page.find("Porta HTTP (padrão: automática)\n"), std::string::npos);  // 0 is not shown
  EXPECT_EQ(page.rfind(".TH LIMPERA 1 \"2027\\-01\\-03\" \"limpera 1.5.2\"", 0), 0u) << page.substr(0, 80);
}

TEST(ManPage, TextFromTheTableCannotIssueTroffRequests) {
  const std::vector<OptionHelp> table = {
      {.name = "evil", .takesValue = false, .help = ".so /etc/passwd\n'br \\fBbold", .defaultText = ""},
  };
  const std::string page = ManPage(table, "1.5.2", "2027-01-03");
  EXPECT_EQ(page.find("\n.so "), std::string::npos);
  EXPECT_EQ(page.find("\n'br"), std::string::npos);
  EXPECT_NE(page.find("\\&.so /etc/passwd\n\\&'br \\efBbold"), std::string::npos) << page;
}

}  // namespace
}  // namespace limpera::app
