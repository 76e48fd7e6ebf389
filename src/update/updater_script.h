#pragma once
// The small program that hands over to the new release once this process
// has ended: a /bin/sh script that swaps in the new executable, or on
// Windows a command-interpreter script that runs the installer.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace limpera::update {

// The script's name in the update folder; written afresh on every update,
// never removed by the program.
inline constexpr const char* kUpdaterScriptName = "limpera-update.sh";

struct UpdaterScriptInput {
  std::filesystem::path installer{};   // the verified download
  std::filesystem::path executable{};  // the running program, to be replaced
  int waitPid = 0;                   // the process to wait for (this one)
  std::string waitStart{};             // its start time (platform::ProcessStartTime); empty: by pid alone
  std::vector<std::string> restartArgs{};  // arguments the new program starts with
};

// The script text. It waits (once a second, without limit) while process
// waitPid with that start time exists, then copies the installer next to the
// executable under a temporary name, makes it executable and renames it over
// the executable (atomic: the name never lacks a program), keeping the
// previous program as "<name>.old". It starts the new program with
// restartArgs, detached; if that ends with a failure within 3 seconds, the
// previous program is put back and started instead. The installer is
// removed once the new program runs. Every path and argument is quoted for
// the shell, whatever characters it holds.
std::string BuildUpdaterScript(const UpdaterScriptInput& in);

// The Windows form's name in the update folder.
inline constexpr const char* kCommandScriptName = "limpera-update.cmd";

// The Windows form, lines ending in CR LF. It waits (once a second, without
// limit) while a task with the executable's file name runs, runs the
// installer silently ("/S") and deletes it, then starts the program of that
// name under %LOCALAPPDATA%\Programs\limpera, or the old executable when
// there is none there. A "%" in a path is doubled, so the interpreter reads
// it as itself.
std::string BuildCommandUpdaterScript(const std::filesystem::path& installer,
                                      const std::filesystem::path& executable);

// `s` as one shell word in single quotes ("it's" → 'it'\''s').
std::string ShellQuote(std::string_view s);

}  // namespace limpera::update
