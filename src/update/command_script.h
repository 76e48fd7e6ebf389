#pragma once
// The Windows form of the hand-over: a script for the command interpreter
// that waits for this process to end, runs the verified installer silently
// and starts the installed program.
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace limpera::update {

// The script's name in the update folder; written afresh on every update,
// never removed by the program.
inline constexpr const char* kCommandScriptName = "limpera-update.cmd";
// Where the script notes what it did, in the update folder (plain ASCII).
inline constexpr const char* kCommandScriptLog = "limpera-update.log";

// The environment variables through which the script gets the program's
// paths.
inline constexpr const char* kAppVariable = "LIMPERA_UPDATE_APP";
inline constexpr const char* kInstalledVariable = "LIMPERA_UPDATE_INSTALLED";

struct CommandHandoverInput {
  // The installer's file name in the script's own folder.
  std::string installerName{};
  // The running program (also the one that waits, in its --update-wait form).
  std::filesystem::path executable{};
  // Where the installer puts the new program: the file named like the
  // executable in Programs\limpera under LOCALAPPDATA.
  std::filesystem::path installed{};
  int waitPid = 0;
  std::string waitStart{};  // platform::ProcessStartTime of waitPid
};

struct CommandHandover {
  std::string script;  // the text, lines ending in CR LF, ASCII only
  std::vector<std::pair<std::string, std::string>> environment;  // set for the interpreter
};

// The script and what its interpreter must be started with: the update
// folder as its working folder (the script names its installer by a name
// relative to it) and `environment`. The text holds no path: the console's
// code page decides how the interpreter reads a script's bytes, so a path
// written into it loses letters outside that page, while a path in the
// environment stays whole. The script:
//   1. asks the executable to wait while process waitPid, started at
//      waitStart, runs (see update_wait.h); if that cannot run, notes it
//      in the log and ends without installing anything;
//   2. runs the installer with "/S" and waits for it; when it ends with a
//      non-zero status, notes the status, keeps the installer (a later
//      update finds it verified) and starts the previous program again;
//   3. otherwise deletes the installer, notes it, and starts the installed
//      program, or the previous one when nothing is installed there.
// Error when the installer's name holds anything but ASCII letters, digits,
// ".", "-" and "_" (the manifest's version rules keep it so).
std::expected<CommandHandover, std::string> BuildCommandHandover(const CommandHandoverInput& in);

}  // namespace limpera::update
