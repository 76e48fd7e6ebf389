#pragma once
// The small program that hands over to the new release once this process
// has ended: a /bin/sh script that swaps in the new executable (the
// Windows form, which runs an installer, is command_script.h).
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

// `s` as one shell word in single quotes ("it's" → 'it'\''s').
std::string ShellQuote(std::string_view s);

}  // namespace limpera::update
