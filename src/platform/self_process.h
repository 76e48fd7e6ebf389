#pragma once
// Facts about the running process that a program replacing it needs.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace limpera::platform {

// The absolute path of the running executable, or the system's error text.
std::expected<std::filesystem::path, std::string> ExecutablePath();

// The arguments this process was started with, after the program name.
// Empty when they cannot be read.
std::vector<std::string> CommandLineArgs();

// The arguments of main() after the program name, as UTF-8 (on Windows
// they are read again from the wide command line: argv there is in the
// local code page and loses what it cannot show).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Makes the console show the program's UTF-8 output as such (Windows
// consoles default to a local code page) until the process exits, when the
// console gets its own code page back; nothing where terminals read UTF-8
// already.
void UseUtf8Console();

// This process's id.
int CurrentPid();

// When process `pid` started, as the kernel counts it (clock ticks since
// boot): together with the pid it names one process, even after the pid is
// reused. Empty when the process does not exist or cannot be read.
std::string ProcessStartTime(int pid);

// Waits up to `limit` while process `pid`, started at `start` (as
// ProcessStartTime gives it), runs. True once it has ended; true at once
// when no process has that pid, when the one that has it started at another
// time (the pid went to another program) or cannot be looked at by this
// user (so it is not the one this user's program started). False when it
// still ran at the limit. An empty `start` stands for whatever process has
// the pid.
bool WaitForProcessEnd(int pid, const std::string& start, std::chrono::milliseconds limit);

// Whether a graphical display is set for this process (DISPLAY or
// WAYLAND_DISPLAY not empty).
bool HasDisplay();

// Whether this user can create files in `folder`: tried for real (a
// temporary file is made and removed), since permission bits alone do not
// tell (read-only mounts, the superuser). Empty when it can; otherwise the
// system's error text.
std::string FolderWriteProblem(const std::filesystem::path& folder);

// The system's command interpreter, which runs the updater script, and the
// language it reads.
enum class ScriptLanguage { PosixShell, WindowsCommand };
struct CommandInterpreter {
  ScriptLanguage language = ScriptLanguage::PosixShell;
  std::filesystem::path program;  // /bin/sh; COMSPEC, or C:\Windows\System32\cmd.exe when that is empty
};
CommandInterpreter SystemCommandInterpreter();

}  // namespace limpera::platform
