// The Windows form of the updater script, as text: what it waits on, what
// it runs and starts, with paths as the command interpreter must read them.
#include <gtest/gtest.h>

#include <string>

#include "update/updater_script.h"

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
    std::string trimmed = l.substr(l.find_first_not_of(' ') == std::string::npos ? 0 : l.find_first_not_of(' '));
    if (trimmed == want) return true;
  }
  return false;
}

TEST(CommandUpdaterScript, NamesItsPathsAsTheInterpreterReadsThem) {
  struct Case {
    std::string installer, executable;
    std::string setupLine, appLine, base;
  };
  const Case cases[] = {
      {R"(C:\Users\ana\AppData\Local\limpera\update\.limpera-setup-1.6.0.exe)", R"(C:\Program Files\limpera\limpera.exe)",
       R"(set "SETUP=C:\Users\ana\AppData\Local\limpera\update\.limpera-setup-1.6.0.exe")",
       R"(set "APP=C:\Program Files\limpera\limpera.exe")", "limpera.exe"},
      // "%" would start a variable: it is doubled.
      {R"(C:\100% off\setup.exe)", R"(C:\100% off\app.exe)", R"(set "SETUP=C:\100%% off\setup.exe")",
       R"(set "APP=C:\100%% off\app.exe")", "app.exe"},
      // Forward slashes end the folder part as well.
      {"D:/dl/s.exe", "D:/tools/Limpera App.exe", R"(set "SETUP=D:/dl/s.exe")", R"(set "APP=D:/tools/Limpera App.exe")",
       "Limpera App.exe"},
      // A bare file name is its own base; a marker inside a value stays as it is.
      {"__APP__.exe", "__SETUP__.exe", R"(set "SETUP=__APP__.exe")", R"(set "APP=__SETUP__.exe")", "__SETUP__.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    const std::string text = BuildCommandUpdaterScript(c.installer, c.executable);
    const auto lines = crlfLines(text);
    ASSERT_FALSE(lines.empty()) << "every line must end in CR LF:\n" << text;
    EXPECT_EQ(lines.front(), "@echo off");
    EXPECT_EQ(lines.back(), "exit");
    EXPECT_TRUE(hasLine(lines, c.setupLine)) << text;
    EXPECT_TRUE(hasLine(lines, c.appLine)) << text;
    EXPECT_TRUE(hasLine(lines, R"(set "INSTALLED=%LOCALAPPDATA%\Programs\limpera\)" + c.base + "\"")) << text;
    // Waits while a task of that image name runs, a second at a time, without a console.
    EXPECT_TRUE(hasLine(lines, "tasklist /FI \"IMAGENAME eq " + c.base + "\" 2>NUL | find /I \"" + c.base + "\" >NUL"))
        << text;
    EXPECT_TRUE(hasLine(lines, "ping -n 2 127.0.0.1 >NUL")) << text;
    // Runs the installer silently and waits for it, then removes it.
    EXPECT_TRUE(hasLine(lines, R"(start "" /wait "%SETUP%" /S)")) << text;
    EXPECT_TRUE(hasLine(lines, R"(del /f /q "%SETUP%" >NUL 2>&1)")) << text;
    // The installed program first, the old one when there is none.
    EXPECT_TRUE(hasLine(lines, R"(start "" "%INSTALLED%" >NUL 2>&1)")) << text;
    EXPECT_TRUE(hasLine(lines, R"(start "" "%APP%" >NUL 2>&1)")) << text;
    EXPECT_LT(text.find("%INSTALLED%\" >NUL"), text.find("%APP%\" >NUL"));
    // No marker of the template is left.
    for (const char* marker : {"__BASE__"}) EXPECT_EQ(text.find(marker), std::string::npos) << marker;
  }
}

}  // namespace
}  // namespace limpera::update
