#include "update/updater_script.h"

#include <array>
#include <utility>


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
