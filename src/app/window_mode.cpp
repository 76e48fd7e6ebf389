#include <memory>

#include <spdlog/spdlog.h>

#include "app/run_modes.h"
#include "server/app_state.h"
#include "server/handler.h"

namespace limpera::app {
namespace {

// The window shell hosting the web view. None is built into this program
// yet: it gives no application object.
struct ShellApplication {};

std::unique_ptr<ShellApplication> newShellApplication(const server::handler&) { return nullptr; }

}  // namespace

int runWindowMode() {
  server::handler h{server::NewAppState()};
  auto app = newShellApplication(h);
  if (!app) {
    spdlog::critical("Falha ao iniciar a aplicação: o shell da janela não devolveu nenhuma aplicação");
    return 1;
  }
  return 0;
}

}  // namespace limpera::app
