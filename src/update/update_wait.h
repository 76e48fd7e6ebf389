#pragma once
// The updater script's wait for the program it replaces. The script asks
// the program itself, started again as "<program> --update-wait PID START",
// to return once process PID, which started at START, has ended: the
// command interpreter has no way of its own to wait for one process (a
// task list filtered by image name cuts names longer than its column,
// matches other users' programs of that name, and cannot tell a reused pid).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace limpera::update {

inline constexpr std::string_view kUpdateWaitOption = "--update-wait";
// In place of a start time: whatever process has the pid.
inline constexpr std::string_view kAnyStart = "-";

// When `args` (the program's arguments after its name) are exactly the
// option, a pid and a start time (platform::ProcessStartTime's form, or
// kAnyStart), waits
// while that process runs, however long that is, and gives the exit status:
// 0 once it has ended, 2 for arguments that name no process. Otherwise
// nothing: the program goes on as usual.
std::optional<int> RunUpdateWait(const std::vector<std::string>& args);

}  // namespace limpera::update
