#include "window_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/limpera_process.h"

extern char** environ;

namespace limpera::testsupport {
namespace {

using namespace std::chrono;

// The result points into the strings of `v`, so `v` must outlive it and stay unchanged. The final
// null ends the list for posix_spawn.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Polls every 20 ms and reaps the child once it has exited. Empty means either that time ran out
// or that waitpid failed, for instance because the child was already reaped.
std::optional<int> waitPid(pid_t pid, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Death by signal follows the shell convention: SIGTERM (15) gives 143.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return std::nullopt;
    if (steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// A file that can't be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::expected<std::unique_ptr<XServer>, std::string> XServer::Start() {
  int fds[2];
  // Created without close-on-exec, because Xvfb must inherit the write end under the same number
  // that -displayfd names.
  if (::pipe(fds) != 0) return std::unexpected("pipe");
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x1000x24",
                                   "-nolisten", "tcp", "-nolisten", "unix-abstract"};
  auto argv = cStrings(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(std::string("Xvfb: ") + std::strerror(rc));
  }
  // Owned from here on, so the early return below also stops the server.
  std::unique_ptr<XServer> server(new XServer());
  server->pid_ = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = steady_clock::now() + 20s;
  // Short polls let the 20 s deadline be checked even when Xvfb stays silent.
  while (steady_clock::now() < deadline && ::poll(&p, 1, 200) >= 0) {
    char c;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    // The number ends at a newline: "99\n" becomes display ":99". If Xvfb dies first, read returns
    // 0, since the parent has already closed its own write end.
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) return std::unexpected("Xvfb did not report its display");
  server->display_ = ":" + number;
  return server;
}

XServer::~XServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!waitPid(pid_, 10s)) {
    ::kill(pid_, SIGKILL);
    waitPid(pid_, 5s);
  }
}

bool XServer::Screenshot(const std::filesystem::path& png) const {
  std::filesystem::create_directories(png.parent_path());
  const std::string command = "DISPLAY=" + display_ + " import -window root '" + png.string() + "'";
  return std::system(command.c_str()) == 0;
}

// The command goes through the shell, so quoting is up to the caller. Error output is merged in
// and the exit status dropped, so a failing client shows only in the text.
std::string XServer::Query(const std::string& command) const {
  const std::string full = "DISPLAY=" + display_ + " " + command + " 2>&1";
  std::string out;
  if (FILE* f = ::popen(full.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Returns as soon as the process is spawned, without waiting for the page; callers wait for an
// event next. On an early return the destructor cleans up whatever was already made.
std::expected<std::unique_ptr<WindowProcess>, std::string> WindowProcess::Start(const std::string& display,
                                                                                std::map<std::string, std::string> env) {
  std::unique_ptr<WindowProcess> p(new WindowProcess());
  char tmpl[] = "/tmp/limpera-window.XXXXXX";
  if (!::mkdtemp(tmpl)) return std::unexpected("mkdtemp");
  p->home_ = tmpl;

  int pair[2];
  // Close-on-exec keeps both original descriptors out of the child, which gets only the copy made
  // as descriptor 3. With the parent's copy of that end closed after the spawn, the child's exit
  // shows up as end of file in readLine.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected("socketpair");
  p->control_ = pair[0];

  // The inherited environment, less the display variables, plus ours.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    // Splits at the first '=' only, so "A=b=c" keeps the value "b=c".
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars.erase("DISPLAY");
  vars.erase("WAYLAND_DISPLAY");
  if (!display.empty()) vars["DISPLAY"] = display;
  vars["LOCALAPPDATA"] = p->home_.string();
  vars["XDG_DATA_HOME"] = (p->home_ / "xdg-data").string();
  vars["XDG_CACHE_HOME"] = (p->home_ / "xdg-cache").string();
  vars["XDG_RUNTIME_DIR"] = p->home_.string();
  vars["LIMPERA_TEST_SHELL_FD"] = "3";
  // No session bus here: keep GLib from trying to start one.
  vars["GIO_USE_VFS"] = "local";
  vars["NO_AT_BRIDGE"] = "1";
  // Under Xvfb without a GPU, and as root in a container where WebKit's
  // process sandbox cannot set itself up.
  vars["LIBGL_ALWAYS_SOFTWARE"] = "1";
  vars["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  if (::geteuid() == 0) vars["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  // LeakSanitizer's exit-time scan crashes among WebKit's threads (its
  // tracer takes a SIGSEGV), which would turn every clean exit into an
  // abort; address and undefined-behaviour checks stay on.
  vars["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1";
  // Applied last, so a caller can override anything set above.
  for (auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  // Points into envStrings, which must not change before the spawn.
  auto envp = cStrings(envStrings);

  std::vector<std::string> args = {LimperaBinary()};
  auto argv = cStrings(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Actions run in the order added. Copying the socket first keeps it from being overwritten by
  // the opens of 0, 1 and 2 below.
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto out = (p->home_ / "stdout").string();
  const auto err = (p->home_ / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = ::posix_spawn(&p->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (rc != 0) return std::unexpected(std::string("spawn: ") + std::strerror(rc));
  return p;
}

WindowProcess::~WindowProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGTERM);
    if (!waitPid(pid_, 10s)) {
      ::kill(pid_, SIGKILL);
      waitPid(pid_, 5s);
    }
  }
  if (control_ >= 0) ::close(control_);
  std::error_code ec;
  if (!home_.empty()) std::filesystem::remove_all(home_, ec);
}

// Takes one line without its newline and leaves the rest in pending_. If "event a\nok 1\n" arrives
// in one read, the next call returns "ok 1" without polling.
std::optional<std::string> WindowProcess::readLine(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{control_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time is recomputed.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(control_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;  // the process closed its end
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool WindowProcess::sendLine(const std::string& line) {
  const std::string out = line + "\n";
  // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would kill the
  // test. A partial send also counts as failure.
  return ::send(control_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}

bool WindowProcess::WaitEvent(const std::string& name, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    auto line = readLine(duration_cast<milliseconds>(deadline - steady_clock::now()));
    if (!line) return false;
    if (*line == "event " + name) return true;
  }
  return false;
}

std::expected<std::string, std::string> WindowProcess::Eval(const std::string& body, milliseconds timeout) {
  // A newline would end the command early, as the channel carries one message per line.
  if (body.find('\n') != std::string::npos) return std::unexpected("script must be one line");
  if (!sendLine("eval " + body)) return std::unexpected("control channel closed");
  const auto deadline = steady_clock::now() + timeout;
  // Replies carry no identifier and are matched by order alone. Events read while waiting are
  // dropped, so a later WaitEvent won't see them.
  while (steady_clock::now() < deadline) {
    auto line = readLine(duration_cast<milliseconds>(deadline - steady_clock::now()));
    if (!line) return std::unexpected("no answer (process gone or timed out)");
    if (line->rfind("ok ", 0) == 0) return line->substr(3);
    if (line->rfind("error ", 0) == 0) return std::unexpected(line->substr(6));
  }
  return std::unexpected("no answer in time");
}

bool WindowProcess::WaitUntil(const std::string& condition, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    auto r = Eval(condition, 10s);
    // The result is JSON text, so only the boolean true matches. A script error counts as not yet
    // true and is retried.
    if (r && *r == "true") return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool WindowProcess::RequestClose() { return sendLine("close"); }

bool WindowProcess::Resize(int width, int height) {
  if (!sendLine("resize " + std::to_string(width) + " " + std::to_string(height))) return false;
  const auto deadline = steady_clock::now() + 10s;
  while (steady_clock::now() < deadline) {
    auto line = readLine(duration_cast<milliseconds>(deadline - steady_clock::now()));
    if (!line) return false;
    if (line->rfind("ok ", 0) == 0) return true;
    if (line->rfind("error ", 0) == 0) return false;
  }
  return false;
}

std::optional<int> WindowProcess::WaitExit(milliseconds timeout) {
  // A child can be reaped only once, so the status is kept for later calls. After a timeout it
  // stays empty and the wait can be repeated.
  if (status_) return status_;
  status_ = waitPid(pid_, timeout);
  return status_;
}

std::string WindowProcess::Stderr() const { return ReadFile(home_ / "stderr"); }

// The net tables cover the process's whole network namespace, so their listening inodes are
// intersected with the sockets among its own descriptors.
std::vector<unsigned long> ListeningTcpInodes(pid_t pid) {
  std::set<unsigned long> listening;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      row >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // 0A is the kernel's hexadecimal code for LISTEN.
      if (state == "0A") listening.insert(inode);
    }
  }
  std::vector<unsigned long> held;
  std::error_code ec;
  // With an error code, an unreadable or vanished directory gives an empty range rather than an
  // exception, so the result is then empty.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) != 0) continue;
    // For "socket:[123]" the text from position 8 is "123]", and stoul stops at the bracket.
    const unsigned long inode = std::stoul(target.substr(8));
    if (listening.count(inode)) held.push_back(inode);
  }
  return held;
}

}  // namespace limpera::testsupport
