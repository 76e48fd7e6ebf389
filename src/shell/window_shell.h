#pragma once
// The native window: a web view whose every request (the page, its files,
// each /api/ call) is answered by the program's own handler through a
// custom URI scheme, with no network listener. The toolkit code lives in a
// shared module loaded only in window mode (load_shell.h), so the server
// modes never map it; this header is the whole contract between the two.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace limpera::shell {

// The scheme of the shell's content origin: the page is
// "limpera://<contentHost>/".
inline constexpr std::string_view kScheme = "limpera";

// Answers one request. Called on worker threads, many at once; may block
// (database calls) and must not throw (an exception is answered with 500).
using ContentHandler = std::function<http::Response(const http::Request&)>;

// Asks the desktop to open an address outside the app (the user's browser).
using ExternalOpener = std::function<void(const std::string& url)>;

struct AppInfo {
  std::string name;         // "limpera": program name, window class
  std::string description;  // one line, shown where the desktop asks for it
  std::string contentHost;  // host name of the content origin; the handler must accept it
  ContentHandler handler;
  ExternalOpener openExternal;
  std::string iconFile;  // a PNG for the window icon; empty: the theme's icon named `name`
};

struct WindowSettings {
  std::string title;
  int width = 0, height = 0;        // initial size
  int minWidth = 0, minHeight = 0;  // smallest size the user can make it
  std::string startPath = "/";      // relative to the content origin
};

// One application: at most one window, one event loop on the thread that
// created it (the user-interface thread).
class Application {
 public:
  virtual ~Application() = default;

  // Creates and shows the window and starts loading the start page.
  // User-interface thread only; call once, before Run.
  virtual void CreateWindow(const WindowSettings& settings) = 0;

  // Runs the event loop until the window is closed or Destroy runs. Error
  // text when the loop could not run. User-interface thread only.
  virtual std::expected<void, std::string> Run() = 0;

  // Destroys the window and ends Run. From any thread: the work is handed
  // to the user-interface thread and this waits (at most a few seconds) for
  // it to be done. Does nothing once Run has returned.
  virtual void Destroy() = 0;
};

}  // namespace limpera::shell
