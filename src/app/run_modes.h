#pragma once
// The program's run modes. Each returns the process exit status.

#include <string>

namespace limpera::app {

// What shows the served page once the server listens.
enum class PageOpener {
  None,       // headless: only the banner tells the address
  Browser,    // the user's default browser
  AppWindow,  // the system browser in its application mode (a window of its own)
};

// Browser mode, headless mode, or the application-mode window: serves on
// host:port until a signal (SIGINT/SIGTERM, Ctrl+C and the console's close
// on Windows) or a shutdown request. Prints the banner with the address on
// standard output. 0 on a normal end; 1 when the listener cannot be bound
// (message on standard error) or serving fails (logged). A run in progress
// is cancelled and waited for (bounded) before it returns.
int RunServerMode(const std::string& host, int port, PageOpener opener);

// Native-window mode: the page in a window of its own, served through the
// shell's custom scheme, no TCP listener. 0 when the window was closed or
// a shutdown request ended it (a run in progress is cancelled first); 1
// with the log line "Falha ao iniciar a aplicação: …" when there is no
// window to be had (no display, no shell module). Where the system has no
// shell module installed but its browser has an application mode (Windows
// without a WebView2 shell), the page is served on host:port and shown in
// such a window instead (RunServerMode with PageOpener::AppWindow).
int RunWindowMode(const std::string& host, int port);

}  // namespace limpera::app
