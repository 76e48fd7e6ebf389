#pragma once
// Starting a program that outlives this one.
#include <expected>
#include <string>
#include <vector>

namespace limpera::platform {

// Starts `program` (an absolute path, not searched in PATH) with `args` in a
// session of its own, so a signal to this process's group or the end of its
// terminal does not reach it. Its standard input, output and error are
// /dev/null; no other descriptor of this process is passed on (the server's
// listening socket must not stay open in it); its signal mask and the
// dispositions of SIGINT, SIGTERM and SIGPIPE are reset. The child is not
// waited for: a background thread reaps it whenever it ends.
// Returns its process id, or the system's error text.
std::expected<int, std::string> SpawnDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace limpera::platform
