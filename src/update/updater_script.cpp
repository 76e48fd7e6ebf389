#include "update/updater_script.h"

#include <array>
#include <utility>

#include "platform/files.h"

namespace limpera::update {
namespace {

// Markers: __SETUP__ the installer, __APP__ the executable, __BASE__ its file
// name, __DIR__ its folder, __PID__ and __START__ the process to wait for,
// __ARGS__ the new program's arguments (already a list of shell words).
constexpr std::string_view kTemplate = R"SH(#!/bin/sh
# limpera updater: once the program that wrote this file has ended, puts the
# verified download in its place and starts it.
set -f
SETUP=__SETUP__
APP=__APP__
BASE=__BASE__
DIR=__DIR__
PID=__PID__
START=__START__
OLD="$DIR/$BASE.old"
NEW="$DIR/.$BASE.new.$$"

# True while process $1 exists, has not ended, and (when $2 is given)
# started at the clock tick $2, so a reused pid is not mistaken for it.
running() {
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  want=$2
  set -- ${stat##*) }
  [ "$1" != Z ] || return 1
  [ -z "$want" ] || [ "${20}" = "$want" ]
}

launch() {
  "$APP" __ARGS__ </dev/null >/dev/null 2>&1 &
  STARTED=$!
}

while running "$PID" "$START"; do sleep 1; done

if [ -f "$SETUP" ] && cp -- "$SETUP" "$NEW" && chmod 755 "$NEW"; then
  rm -f -- "$OLD"
  if { ln -- "$APP" "$OLD" 2>/dev/null || cp -p -- "$APP" "$OLD"; } && mv -f -- "$NEW" "$APP"; then
    launch
    sleep 3
    # Still up, or already ended normally (the user closed it at once).
    if running "$STARTED" "" || wait "$STARTED"; then
      rm -f -- "$SETUP"
      exit 0
    fi
    # The new program failed to start: the previous one comes back.
    mv -f -- "$OLD" "$APP"
    launch
    exit 1
  fi
fi
rm -f -- "$NEW"
launch
exit 1
)SH";

// Lines end in LF here and become CR LF when built. The one-second pause is
// a ping to the loopback address: `timeout` refuses to run without a
// console, which a detached script does not have.
constexpr std::string_view kCommandTemplate = R"CMD(@echo off
rem limpera updater: once the program that wrote this file has ended, runs
rem the verified installer and starts the installed program.
set "SETUP=__SETUP__"
set "APP=__APP__"
set "INSTALLED=%LOCALAPPDATA%\Programs\limpera\__BASE__"
:wait
tasklist /FI "IMAGENAME eq __BASE__" 2>NUL | find /I "__BASE__" >NUL
if not errorlevel 1 (
  ping -n 2 127.0.0.1 >NUL
  goto wait
)
if exist "%SETUP%" (
  start "" /wait "%SETUP%" /S
  del /f /q "%SETUP%" >NUL 2>&1
)
if exist "%INSTALLED%" (
  start "" "%INSTALLED%" >NUL 2>&1
) else if exist "%APP%" (
  start "" "%APP%" >NUL 2>&1
)
exit
)CMD";

// A value inside the command script: "%" would start a variable.
std::string commandText(const std::filesystem::path& p) {
  std::string out;
  for (char c : platform::PathText(p)) {
    if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// The file name: the text after the last "/" or "\"; the whole when neither.
std::filesystem::path baseName(const std::filesystem::path& p) {
  const std::string text = platform::PathText(p);
  const auto cut = text.find_last_of("/\\");
  const std::string base = cut == std::string::npos ? text : text.substr(cut + 1);
  return std::filesystem::path(std::u8string(base.begin(), base.end()));
}

constexpr std::array<std::string_view, 7> kMarkers = {"__SETUP__", "__APP__",   "__BASE__", "__DIR__",
                                                      "__PID__",   "__START__", "__ARGS__"};

}  // namespace

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string BuildCommandUpdaterScript(const std::filesystem::path& installer,
                                      const std::filesystem::path& executable) {
  const std::array<std::pair<std::string_view, std::string>, 3> values = {{
      {"__SETUP__", commandText(installer)},
      {"__APP__", commandText(executable)},
      {"__BASE__", commandText(baseName(executable))},
  }};
  std::string out;
  std::string_view rest = kCommandTemplate;
  while (!rest.empty()) {
    bool replaced = false;
    for (const auto& [marker, value] : values) {
      if (rest.starts_with(marker)) {
        out += value;
        rest.remove_prefix(marker.size());
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (rest.front() == '\n') out += '\r';
    out += rest.front();
    rest.remove_prefix(1);
  }
  return out;
}

std::string BuildUpdaterScript(const UpdaterScriptInput& in) {
  std::string args;
  for (const auto& a : in.restartArgs) {
    if (!args.empty()) args += ' ';
    args += ShellQuote(a);
  }
  const std::array<std::string, 7> values = {
      ShellQuote(in.installer.string()),
      ShellQuote(in.executable.string()),
      ShellQuote(in.executable.filename().string()),
      ShellQuote(in.executable.parent_path().string()),
      ShellQuote(std::to_string(in.waitPid)),
      ShellQuote(in.waitStart),
      args,
  };
  // One pass: a value that happens to contain a marker stays as it is.
  std::string out;
  std::string_view rest = kTemplate;
  while (!rest.empty()) {
    bool replaced = false;
    if (rest.starts_with("__")) {
      for (std::size_t i = 0; i < kMarkers.size(); ++i) {
        if (rest.starts_with(kMarkers[i])) {
          out += values[i];
          rest.remove_prefix(kMarkers[i].size());
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out += rest.front();
      rest.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace limpera::update
