// The command subcommands' terminal on Windows: treated as no terminal (no
// password prompt, no progress line), so a run from a script or the task
// scheduler behaves as it does with its output redirected on Linux.
#include "platform/terminal.h"

namespace limpera::platform {

bool IsTerminal(StandardStream) { return false; }

int TerminalColumns() { return 80; }

std::optional<std::string> ReadSecretFromTerminal(std::string_view, std::chrono::seconds) { return std::nullopt; }

}  // namespace limpera::platform
