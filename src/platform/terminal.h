#pragma once
// The terminal a command-line run talks to: whether the standard streams
// are one, how wide it is, and asking it for a password without echo.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace limpera::platform {

enum class StandardStream { Input, Output, Error };

// True when the stream is a terminal (not a file, a pipe or /dev/null).
bool IsTerminal(StandardStream stream);

// Columns of the terminal on standard error; 80 when unknown.
int TerminalColumns();

// Writes `prompt` to the controlling terminal and reads one line from it
// with echo off (the typed text never appears), at most `limit` long.
// Nothing when the process has no terminal, the user gives up (Ctrl+C,
// Ctrl+D on an empty line) or the time runs out. Never reads standard
// input when that is not the terminal, so a password never comes from a
// pipe by accident.
std::optional<std::string> ReadSecretFromTerminal(std::string_view prompt,
                                                  std::chrono::seconds limit = std::chrono::minutes(5));

}  // namespace limpera::platform
