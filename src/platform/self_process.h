#pragma once
// Facts about the running process that a program replacing it needs.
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

// This process's id.
int CurrentPid();

// When process `pid` started, as the kernel counts it (clock ticks since
// boot): together with the pid it names one process, even after the pid is
// reused. Empty when the process does not exist or cannot be read.
std::string ProcessStartTime(int pid);

// Whether a graphical display is set for this process (DISPLAY or
// WAYLAND_DISPLAY not empty).
bool HasDisplay();

// Whether this user can create files in `folder`: tried for real (a
// temporary file is made and removed), since permission bits alone do not
// tell (read-only mounts, the superuser). Empty when it can; otherwise the
// system's error text.
std::string FolderWriteProblem(const std::filesystem::path& folder);

}  // namespace limpera::platform
