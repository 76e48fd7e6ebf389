#include "update/command_script.h"

#include <array>
#include <string_view>

#include "platform/files.h"
#include "update/update_wait.h"

namespace limpera::update {
namespace {

// Lines end in LF here and become CR LF when built. __APP__ and
// __INSTALLED__ become references to the environment variables, __SETUP__
// the installer's name, __PID__ and __START__ the process to wait for,
// __EXPANSION__ the expansion mode the references need.
constexpr std::string_view kTemplate = R"CMD(@echo off
rem limpera updater: once the program that wrote this file has ended, runs
rem the verified installer beside it and starts the installed program. It
rem runs in its own folder and names no path itself: the program's come
rem from the environment, whole whatever the console's code page.
setlocal EnableExtensions __EXPANSION__
"__APP__" --update-wait __PID__ __START__ >NUL 2>&1
if errorlevel 1 goto nowait
if not exist "__SETUP__" goto restart
".\__SETUP__" /S
if errorlevel 1 goto failed
del /f /q "__SETUP__" >NUL 2>&1
>>limpera-update.log echo instalador __SETUP__ concluido
:restart
if exist "__INSTALLED__" (
  start "" "__INSTALLED__"
) else if exist "__APP__" (
  start "" "__APP__"
)
exit /b 0
:failed
>>limpera-update.log echo instalador __SETUP__ terminou com o codigo %ERRORLEVEL%; o programa anterior volta
if exist "__APP__" start "" "__APP__"
exit /b 1
:nowait
>>limpera-update.log echo sem como esperar o fim do programa; nada foi instalado
exit /b 1
)CMD";

bool safeName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::expected<CommandHandover, std::string> BuildCommandHandover(const CommandHandoverInput& in) {
  if (!safeName(in.installerName)) return std::unexpected("nome de instalador inválido: " + in.installerName);
  const std::string app = platform::PathText(in.executable);
  const std::string installed = platform::PathText(in.installed);
  // Windows' interpreter reads a variable's value as it is in both forms,
  // %NAME% (delayed expansion off) and !NAME! (on). Of the two, the one
  // whose marker the values do not hold is taken, so that an interpreter
  // that reads an expanded value once more (wine's does) still reads the
  // same path; a value with both "!" and "%" is read right by Windows'.
  const bool bang = app.find('!') != std::string::npos || installed.find('!') != std::string::npos;
  const char mark = bang ? '%' : '!';
  auto ref = [&](const char* name) { return std::string(1, mark) + name + mark; };
  const std::array<std::pair<std::string_view, std::string>, 6> values = {{
      {"__EXPANSION__", bang ? "DisableDelayedExpansion" : "EnableDelayedExpansion"},
      {"__APP__", ref(kAppVariable)},
      {"__INSTALLED__", ref(kInstalledVariable)},
      {"__SETUP__", in.installerName},
      {"__PID__", std::to_string(in.waitPid)},
      {"__START__", in.waitStart.empty() ? std::string(kAnyStart) : in.waitStart},
  }};
  CommandHandover out;
  std::string_view rest = kTemplate;
  while (!rest.empty()) {
    bool replaced = false;
    for (const auto& [marker, value] : values) {
      if (rest.starts_with(marker)) {
        out.script += value;
        rest.remove_prefix(marker.size());
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (rest.front() == '\n') out.script += '\r';
    out.script += rest.front();
    rest.remove_prefix(1);
  }
  out.environment = {{kAppVariable, app}, {kInstalledVariable, installed}};
  return out;
}

}  // namespace limpera::update
