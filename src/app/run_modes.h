#pragma once
// The program's run modes. Each returns the process exit status.

#include <string>

namespace limpera::app {

// Browser mode (openBrowser) or headless mode: serves on host:port until a
// signal (SIGINT/SIGTERM) or a shutdown request. Prints the banner with the
// address on standard output. 0 on a normal end; 1 when the listener cannot
// be bound (message on standard error) or serving fails (logged). A run in
// progress is cancelled and waited for (bounded) before it returns.
int RunServerMode(const std::string& host, int port, bool openBrowser);

// Native-window mode: the page in a window of its own, served through the
// shell's custom scheme, no TCP listener. 0 when the window was closed or
// a shutdown request ended it (a run in progress is cancelled first); 1
// with the log line "Falha ao iniciar a aplicação: …" when there is no
// window to be had (no display, no shell module).
int RunWindowMode();

}  // namespace limpera::app
