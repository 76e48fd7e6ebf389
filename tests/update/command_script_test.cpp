// The Windows form of the updater script, as text: no path of the user's is
// written into it (the interpreter reads a script's bytes in the console's
// code page and a /c line by rules of its own), the paths travel in the
// environment, and every reference to them is of the expansion form their
// characters allow. It is run for real under wine (tests/update/win).
#include <gtest/gtest.h>

#include <string>

#include "update/command_script.h"

namespace limpera::update {
namespace {

// The script's lines without their CR LF; empty when any line ends otherwise.
std::vector<std::string> crlfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string::npos || lf == start || text[lf - 1] != '\r') return {};
    const std::string line = text.substr(start, lf - 1 - start);
    if (line.find('\r') != std::string::npos) return {};
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines) {
    const auto first = l.find_first_not_of(' ');
    if (first != std::string::npos && l.substr(first) == want) return true;
  }
  return false;
}

TEST(CommandHandover, NamesNoPathAndPassesThemInTheEnvironment) {
  struct Case {
    std::string executable, installed;
    bool delayed;  // !NAME! references (else %NAME%)
  };
  const Case cases[] = {
      {R"(C:\Users\ana\AppData\Local\Programs\limpera\limpera.exe)",
       R"(C:\Users\ana\AppData\Local\Programs\limpera\limpera.exe)", true},
      {"C:\\Users\\Jo\xC3\xA3o & (x)\\limpera.exe", "C:\\Users\\Jo\xC3\xA3o & (x)\\Programs\\limpera\\limpera.exe",
       true},
      {R"(C:\100% %PATH%\app.exe)", R"(C:\100% %PATH%\Programs\limpera\app.exe)", true},
      {R"(C:\uau!\app.exe)", R"(C:\Users\b\Programs\limpera\app.exe)", false},
      {R"(C:\a\app.exe)", R"(C:\Users\b!\Programs\limpera\app.exe)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    auto h = BuildCommandHandover({.installerName = ".limpera-setup-1.6.0.exe",
                                   .executable = c.executable,
                                   .installed = c.installed,
                                   .waitPid = 4242,
                                   .waitStart = "133512345678901234"});
    ASSERT_TRUE(h) << h.error();
    const auto lines = crlfLines(h->script);
    ASSERT_FALSE(lines.empty()) << "every line must end in CR LF:\n" << h->script;
    for (unsigned char ch : h->script) ASSERT_LT(ch, 0x80) << "the script must be plain ASCII";
    EXPECT_EQ(lines.front(), "@echo off");
    EXPECT_EQ(h->script.find(":\\"), std::string::npos) << "a path is written into the script";

    EXPECT_EQ(h->environment, (std::vector<std::pair<std::string, std::string>>{
                                  {"LIMPERA_UPDATE_APP", c.executable}, {"LIMPERA_UPDATE_INSTALLED", c.installed}}));
    const std::string app = c.delayed ? "!LIMPERA_UPDATE_APP!" : "%LIMPERA_UPDATE_APP%";
    const std::string installed = c.delayed ? "!LIMPERA_UPDATE_INSTALLED!" : "%LIMPERA_UPDATE_INSTALLED%";
    EXPECT_TRUE(hasLine(lines, std::string("setlocal EnableExtensions ") +
                                   (c.delayed ? "EnableDelayedExpansion" : "DisableDelayedExpansion")));
    EXPECT_EQ(h->script.find(c.delayed ? "%LIMPERA_UPDATE" : "!LIMPERA_UPDATE"), std::string::npos) << h->script;
    // Waits through the program itself, for this pid and start time.
    EXPECT_TRUE(hasLine(lines, "\"" + app + "\" --update-wait 4242 133512345678901234 >NUL 2>&1")) << h->script;
    // The installer by its name in the script's own folder, silently, and
    // its status is looked at.
    EXPECT_TRUE(hasLine(lines, R"(".\.limpera-setup-1.6.0.exe" /S)")) << h->script;
    EXPECT_TRUE(hasLine(lines, "if errorlevel 1 goto failed")) << h->script;
    EXPECT_TRUE(hasLine(lines, R"(del /f /q ".limpera-setup-1.6.0.exe" >NUL 2>&1)")) << h->script;
    // The installed program first, the previous one when there is none.
    EXPECT_TRUE(hasLine(lines, "start \"\" \"" + installed + "\"")) << h->script;
    EXPECT_TRUE(hasLine(lines, "start \"\" \"" + app + "\"")) << h->script;
    EXPECT_LT(h->script.find("start \"\" \"" + installed), h->script.find("start \"\" \"" + app));
    for (const char* marker : {"__APP__", "__INSTALLED__", "__SETUP__", "__PID__", "__START__", "__EXPANSION__"})
      EXPECT_EQ(h->script.find(marker), std::string::npos) << marker;
  }
}

TEST(CommandHandover, AnUnknownStartWaitsByPidAlone) {
  auto h = BuildCommandHandover(
      {.installerName = ".limpera-setup-2.exe", .executable = "C:\\a.exe", .installed = "C:\\b.exe", .waitPid = 7});
  ASSERT_TRUE(h) << h.error();
  EXPECT_NE(h->script.find("--update-wait 7 - >NUL"), std::string::npos) << h->script;
}

TEST(CommandHandover, RefusesAnInstallerNameTheScriptCouldMisread) {
  for (const std::string name : {"", "a b.exe", "a&b.exe", "%x%.exe", "a!.exe", "ç.exe", "..\\x.exe", "a\"b.exe"}) {
    auto h = BuildCommandHandover({.installerName = name, .executable = "C:\\a.exe", .installed = "C:\\b.exe"});
    ASSERT_FALSE(h) << name;
    EXPECT_EQ(h.error(), "nome de instalador inválido: " + name);
  }
}

}  // namespace
}  // namespace limpera::update
