#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/unique_fd.h"

namespace limpera::platform {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The terminal's settings as found, put back on every way out.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    // Keys come one by one, unechoed; Ctrl+C arrives as a key (the process
    // may be keeping SIGINT for its own use) and ends the prompt.
    raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON | ISIG));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ok_ = ::tcsetattr(fd, TCSAFLUSH, &raw) == 0;
  }
  ~RawMode() {
    if (ok_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  termios saved_{};
  bool ok_ = false;
};

}  // namespace

bool IsTerminal(StandardStream stream) {
  const int fd = stream == StandardStream::Input ? 0 : stream == StandardStream::Output ? 1 : 2;
  return ::isatty(fd) == 1;
}

int TerminalColumns() {
  winsize ws{};
  if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::optional<std::string> ReadSecretFromTerminal(std::string_view prompt, std::chrono::seconds limit) {
  posix::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty.Ok()) return std::nullopt;
  writeAll(tty.Get(), prompt);
  std::optional<std::string> line;
  {
    RawMode raw(tty.Get());
    if (!raw.ok()) return std::nullopt;
    constexpr std::size_t kMaxLength = 1024;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string typed;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{tty.Get(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      char c = 0;
      const ssize_t got = ::read(tty.Get(), &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (c == '\r' || c == '\n') {
        line = std::move(typed);
        break;
      }
      if (c == 3 || (c == 4 && typed.empty())) break;  // Ctrl+C, or Ctrl+D on nothing
      if (c == 0x7f || c == '\b') {
        // One character back, all of its UTF-8 bytes.
        while (!typed.empty() && (static_cast<unsigned char>(typed.back()) & 0xC0) == 0x80) typed.pop_back();
        if (!typed.empty()) typed.pop_back();
      } else if (c == 0x15) {  // Ctrl+U
        typed.clear();
      } else if (typed.size() < kMaxLength) {
        typed.push_back(c);
      }
    }
  }
  writeAll(tty.Get(), "\n");
  return line;
}

}  // namespace limpera::platform
