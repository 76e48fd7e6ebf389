/*
 * Hands an address to the desktop's opener in a child process that the caller does not wait for.
 * OpenURL passes the address itself as the argument; OpenURLPrivately writes it into a redirect
 * page and passes only that page's file: address. The page holds the address in an HTML attribute
 * and in a script string, so each place has its own escaping function. Both routes end in
 * spawnDetached, which reports only whether the child started.
 */
#include "platform/open_url.h"

#include "platform/data_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace limpera::platform {
namespace {

const std::string& openerCommand() {
  // Set on the first call, so later changes to the variable have no effect; an empty value counts
  // as unset.
  static const std::string cmd = [] {
    const char* test = std::getenv("LIMPERA_TEST_OPENER");
    return std::string(test && *test ? test : "xdg-open");
  }();
  return cmd;
}

// The child must not inherit signals this process blocks or ignores (the
// server modes block SIGINT/SIGTERM to wait for them), nor our file
// descriptors beyond the standard three (ours are close-on-exec).
bool spawnDetached(const std::string& program, const std::string& arg) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // Both settings are needed: the empty mask unblocks signals, while the default set undoes
  // ignored ones, which would otherwise stay ignored across exec.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Reaping only needs the pid: the thread touches nothing it could outlive.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

std::string htmlAttrEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string jsStringEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      const auto u = static_cast<unsigned char>(c);
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path PrivatePageDir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::filesystem::path(run) / "limpera";
  return DataDir() / "run";
}

bool OpenURL(const std::string& url) { return spawnDetached(openerCommand(), url); }

bool OpenURLPrivately(const std::string& url, const std::filesystem::path& privateDir) {
  std::error_code ec;
  std::filesystem::create_directories(privateDir, ec);
  // This also narrows a folder that already existed, and it fails when the folder could not be
  // created, so ec needs no check of its own.
  if (::chmod(privateDir.c_str(), 0700) != 0) return false;

  const auto page = privateDir / "abrir.html";
  const std::string body =
      "<!doctype html>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0; url=" + htmlAttrEscape(url) + "\">\n"
      "<script>location.replace(\"" + jsStringEscape(url) + "\");</script>\n";

  // O_NOFOLLOW: never write through a link someone planted in our place.
  const int fd = ::open(page.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The mode given to open counts only for a new file; a page left from an earlier run is narrowed
  // here, before the address is written.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = body;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) return false;
  return spawnDetached(openerCommand(), "file://" + page.string());
}

}  // namespace limpera::platform
