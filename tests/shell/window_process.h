#pragma once
// A real X server (Xvfb) and the real executable in window mode on it,
// driven through the window's test control channel.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace limpera::testsupport {

// Xvfb on a display number of its own choosing, without TCP; stopped (and
// reaped) on destruction.
class XServer {
 public:
  static std::expected<std::unique_ptr<XServer>, std::string> Start();
  ~XServer();
  const std::string& Display() const { return display_; }
  // Saves a picture of the whole screen (ImageMagick's import).
  bool Screenshot(const std::filesystem::path& png) const;
  // Runs an X client (xprop, xwininfo, …) on this display; its output.
  std::string Query(const std::string& command) const;

 private:
  XServer() = default;
  pid_t pid_ = -1;
  std::string display_;
};

// `limpera` with no option. Standard output and error go to files in its
// own temporary folder, which is also its LOCALAPPDATA.
class WindowProcess {
 public:
  // `display` empty: started with neither DISPLAY nor WAYLAND_DISPLAY.
  static std::expected<std::unique_ptr<WindowProcess>, std::string> Start(
      const std::string& display, std::map<std::string, std::string> env = {});
  // SIGTERM, then SIGKILL after 10 s, if still running; removes the folder.
  ~WindowProcess();

  pid_t Pid() const { return pid_; }
  // The temporary folder: LOCALAPPDATA, so the data folder is Home()/limpera.
  const std::filesystem::path& Home() const { return home_; }

  // Waits for "event <name>" on the control channel.
  bool WaitEvent(const std::string& name, std::chrono::milliseconds timeout);
  // Runs a JavaScript function body in the page (it may await) and gives
  // its result as JSON text, or the error.
  std::expected<std::string, std::string> Eval(const std::string& body,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Polls `condition` (a function body returning a boolean) until true.
  bool WaitUntil(const std::string& condition, std::chrono::milliseconds timeout);
  // Asks the window to close, as its close button does.
  bool RequestClose();
  // Asks the window to take this size, as a drag of its frame does.
  bool Resize(int width, int height);

  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  std::string Stderr() const;

 private:
  WindowProcess() = default;
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  bool sendLine(const std::string& line);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int control_ = -1;
  std::string pending_;
  std::filesystem::path home_;
};

// Inodes of the TCP sockets in LISTEN state that process `pid` holds open.
std::vector<unsigned long> ListeningTcpInodes(pid_t pid);

}  // namespace limpera::testsupport
