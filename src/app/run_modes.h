#pragma once
// The program's run modes. Each returns the process exit status.

#include <string>

namespace limpera::app {

// Browser mode (openBrowser) or headless mode: serves on host:port until a
// signal (SIGINT/SIGTERM) or a shutdown request. Prints the banner with the
// address on standard output. 0 on a normal end; 1 when the listener cannot
// be bound (message on standard error) or serving fails (logged).
int runServerMode(const std::string& host, int port, bool openBrowser);

// Native-window mode. There is no window shell yet: it logs
// "Falha ao iniciar a aplicação: …" and returns 1.
int runWindowMode();

}  // namespace limpera::app
