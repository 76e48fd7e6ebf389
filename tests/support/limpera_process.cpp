#include "support/limpera_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace limpera::testsupport {

namespace fs = std::filesystem;

// Collects the child's stdout and stderr on a thread of its own, so the
// child never blocks on a full pipe.
struct LimperaProcess::Output {
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  bool closed = false;
  std::thread reader;

  void start(int outFd, int errFd) {
    reader = std::thread([this, outFd, errFd] {
      // The thread owns both read ends from here and closes each at its end of file. A closed slot
      // gets descriptor -1, which poll skips.
      pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
      int open = 2;
      char buf[4096];
      while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        for (int i = 0; i < 2; ++i) {
          // POLLHUP matters: a pipe whose writer has gone and that holds no data may report only
          // that, and the read returning 0 is what closes the slot.
          if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n <= 0) {
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
            continue;
          }
          std::lock_guard lock(mu);
          (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
          cv.notify_all();
        }
      }
      // Set under the mutex so that a waiter which has just tested the flag, but is not yet
      // asleep, cannot miss the wake-up.
      std::lock_guard lock(mu);
      closed = true;
      cv.notify_all();
    });
  }
  ~Output() {
    // Blocks until both pipes reach end of file, so whatever holds their write ends must have
    // ended first.
    if (reader.joinable()) reader.join();
  }
};

namespace {

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    if (!extra.contains(name) && !extra.contains("!" + name)) env.push_back(std::move(kv));
  }
  for (const auto& [k, v] : extra)
    if (!k.starts_with('!')) env.push_back(k + "=" + v);
  return env;
}

struct Spawned {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

std::expected<Spawned, std::string> spawn(const std::string& binary, const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts; a stray copy of a
  // write end would hold back end of file. The dup2 actions below give the child copies on 1 and 2
  // without that flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return std::unexpected("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  const std::string bin = binary.empty() ? LimperaBinary() : binary;
  std::vector<std::string> argvStore = {bin};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argvStore, which must not change or grow until the
  // spawn call returns. The same goes for envp and envStore.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envStore = mergedEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next, whether or not the start worked: while one stays open
  // here, the reader would never see end of file. The call returns its error number in rc rather
  // than through errno.
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return std::unexpected("cannot start " + bin + ": " + std::strerror(rc));
  }
  return Spawned{pid, outPipe[0], errPipe[0]};
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: an exit with 3 gives 3, an end by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// waitpid with a deadline (polling: the child is ours, no SIGCHLD games).
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Success also reaps the child, so its pid may be reused afterwards and must not be waited for
    // or signalled again. The deadline is tested after this call, so even a zero time-out checks
    // once.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decodeStatus(status);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string LimperaBinary() {
  if (const char* b = std::getenv("LIMPERA_BIN"); b && *b) return b;
#ifdef LIMPERA_BIN_DEFAULT
  return LIMPERA_BIN_DEFAULT;
#else
  return "limpera";
#endif
}

fs::path MakeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp writes the final name over the X's in place, so tmpl is the real path afterwards. An
  // empty path tells the caller it failed.
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

std::expected<std::unique_ptr<LimperaProcess>, std::string> LimperaProcess::Start(ProcessOptions options) {
  // Held by the unique_ptr from the start, so each early return below runs the destructor, which
  // ends a child already started and removes the folder.
  std::unique_ptr<LimperaProcess> p(new LimperaProcess);
  p->home_ = MakeTempDir();
  if (p->home_.empty()) return std::unexpected("cannot make a temporary folder");
  if (!options.env.contains("LOCALAPPDATA")) options.env["LOCALAPPDATA"] = p->home_.string();

  auto spawned = spawn(options.binary, options.args, options.env);
  if (!spawned) return std::unexpected(spawned.error());
  p->pid_ = spawned->pid;
  p->output_ = std::make_shared<Output>();
  p->output_->start(spawned->outFd, spawned->errFd);
  if (!options.waitForBanner) return p;

  const std::string marker = "  Abrindo: ";
  std::unique_lock lock(p->output_->mu);
  const bool seen = p->output_->cv.wait_for(lock, options.startTimeout, [&] {
    // Waits for the line break after the marker too, as the address may arrive in pieces. The end
    // of the output also stops the wait, so a child that dies early fails at once instead of using
    // up the time-out.
    auto at = p->output_->out.find(marker);
    return p->output_->closed || (at != std::string::npos && p->output_->out.find('\n', at) != std::string::npos);
  });
  const std::string out = p->output_->out;
  const std::string err = p->output_->err;
  lock.unlock();
  const auto at = out.find(marker);
  if (!seen || at == std::string::npos)
    return std::unexpected("no address printed; stdout: [" + out + "] stderr: [" + err + "]");
  const auto end = out.find('\n', at);
  p->url_ = out.substr(at + marker.size(), end - at - marker.size());
  const std::string prefix = "http://127.0.0.1:";
  const auto slash = p->url_.find("/?t=");
  if (!p->url_.starts_with(prefix) || slash == std::string::npos) return std::unexpected("unexpected address: " + p->url_);
  p->port_ = std::atoi(p->url_.substr(prefix.size(), slash - prefix.size()).c_str());
  p->token_ = p->url_.substr(slash + 4);
  return p;
}

LimperaProcess::~LimperaProcess() {
  // A known status means the child was already reaped, and its pid may belong to another process
  // by now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGTERM);
    status_ = waitFor(pid_, std::chrono::seconds(10));
    if (!status_) {
      ::kill(pid_, SIGKILL);
      status_ = waitFor(pid_, std::chrono::seconds(10));
    }
  }
  output_.reset();  // joins the reader: the pipes close with the child
  std::error_code ec;
  if (!home_.empty()) fs::remove_all(home_, ec);
}

void LimperaProcess::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> LimperaProcess::WaitExit(std::chrono::milliseconds timeout) {
  // The first status is kept because a second waitpid on a reaped child would fail. After a
  // time-out nothing is stored, so the call can be repeated.
  if (!status_ && pid_ > 0) status_ = waitFor(pid_, timeout);
  return status_;
}

bool LimperaProcess::WaitOutputClosed(std::chrono::milliseconds timeout) {
  // Exit alone does not mean the text is complete, since the last bytes may still be in the pipe;
  // waiting here before Stdout or Stderr gets them all.
  std::unique_lock lock(output_->mu);
  return output_->cv.wait_for(lock, timeout, [&] { return output_->closed; });
}

std::string LimperaProcess::Stdout() const {
  std::lock_guard lock(output_->mu);
  return output_->out;
}

std::string LimperaProcess::Stderr() const {
  std::lock_guard lock(output_->mu);
  return output_->err;
}

RunResult RunLimpera(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                     std::chrono::milliseconds timeout) {
  RunResult r;
  // Making the folder here, and not leaving it to Start, lets it outlive the process object. When
  // the caller names LOCALAPPDATA, `home` stays empty.
  if (!env.contains("LOCALAPPDATA")) {
    r.home = MakeTempDir();
    env["LOCALAPPDATA"] = r.home.string();
  }
  ProcessOptions options;
  options.args = args;
  options.env = std::move(env);
  options.waitForBanner = false;
  auto p = LimperaProcess::Start(std::move(options));
  if (!p) {
    r.err = p.error();
    return r;
  }
  auto status = (*p)->WaitExit(timeout);
  // Taken before the kill below, so a run that timed out reports -1 and not the 137 of the
  // SIGKILL.
  r.status = status.value_or(-1);
  if (!status) {
    (*p)->Signal(SIGKILL);
    (*p)->WaitExit(std::chrono::seconds(10));
  }
  (*p)->WaitOutputClosed(std::chrono::seconds(10));
  r.out = (*p)->Stdout();
  r.err = (*p)->Stderr();
  return r;
}

}  // namespace limpera::testsupport
