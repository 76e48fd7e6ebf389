#pragma once
// Starting a program that outlives this one.
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace limpera::platform {

// What a detached program gets besides its arguments.
struct DetachedOptions {
  // The folder it starts in; empty: this process's current folder.
  std::filesystem::path workingDir{};
  // Variables set in its environment (UTF-8 names and values), over the
  // ones it inherits from this process; a name already there is replaced.
  std::vector<std::pair<std::string, std::string>> environment{};
};

// Starts `program` with `args` in a session of its own, so a signal to this
// process's group or the end of its terminal does not reach it. A program
// named with a folder is run from there; a bare name ("xdg-open") is looked
// up in PATH. Its standard input, output and error are the null device (on
// Windows a console of its own that has no window, so the console programs
// it starts in turn show none either); no other handle of this process is
// passed on (the server's listening socket must not stay open in it);
// signals this process blocks or ignores are reset to their defaults in it.
// The child is not waited for: a background thread reaps it whenever it
// ends. Returns its process id, or the system's error text.
std::expected<int, std::string> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                                              const DetachedOptions& options = {});

}  // namespace limpera::platform
