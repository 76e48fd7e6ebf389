#include "platform/detached_process.h"
#include "platform/posix/spawn_watched.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

extern char** environ;

namespace limpera::platform {
namespace {

// posix_spawn's attribute and file-action objects, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attrReady = false;
  bool actionsReady = false;
  ~SpawnSetup() {
    if (attrReady) posix_spawnattr_destroy(&attr);
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
  }
};

std::string errorText(int err) { return std::strerror(err); }

// This process's environment with `extra` set over it ("NAME=value" each).
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : extra) replaced = replaced || n == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [n, v] : extra) out.push_back(n + "=" + v);
  return out;
}

}  // namespace

std::expected<int, std::string> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                                              const DetachedOptions& options) {
  return posix::SpawnWatched(program, args, nullptr, options);
}

std::expected<int, std::string> posix::SpawnWatched(const std::string& program, const std::vector<std::string>& args,
                                                    std::function<void(int)> onExit, const DetachedOptions& options) {
  SpawnSetup s;
  if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return std::unexpected(errorText(rc));
  s.attrReady = true;
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return std::unexpected(errorText(rc));
  s.actionsReady = true;

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (int rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      rc != 0)
    return std::unexpected(errorText(rc));

  for (int fd : {0, 1, 2}) {
    const int mode = fd == 0 ? O_RDONLY : O_WRONLY;
    if (int rc = posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", mode, 0); rc != 0)
      return std::unexpected(errorText(rc));
  }
  // Descriptors without close-on-exec (a library's socket, say) would keep
  // what they refer to alive in the child for as long as it runs.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); rc != 0)
    return std::unexpected(errorText(rc));

  if (!options.workingDir.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, options.workingDir.c_str()); rc != 0)
      return std::unexpected(errorText(rc));
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const std::vector<std::string> env = environmentWith(options.environment);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool searchPath = program.find('/') == std::string::npos;
  const auto spawn = searchPath ? posix_spawnp : posix_spawn;
  if (int rc = spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(),
                     options.environment.empty() ? environ : envp.data()); rc != 0)
    return std::unexpected(errorText(rc));

  // Reaping needs only the pid (and the caller's callback, which it owns),
  // so the thread touches nothing it could outlive.
  std::thread([pid, onExit = std::move(onExit)] {
    int status = 0;
    pid_t got = -1;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (!onExit) return;
    const int code = got < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    try {
      onExit(code);
    } catch (...) {
    }
  }).detach();
  return static_cast<int>(pid);
}

}  // namespace limpera::platform
