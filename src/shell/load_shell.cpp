#include "shell/load_shell.h"

#include "platform/files.h"
#include "platform/shared_module.h"

namespace limpera::shell {

bool ShellModuleInstalled() { return platform::FindBesideExecutable(std::string(kModuleFile)).has_value(); }

std::expected<std::unique_ptr<Application>, std::string> LoadShell(const AppInfo& info) {
  const auto path = platform::FindBesideExecutable(std::string(kModuleFile));
  if (!path) return std::unexpected("módulo da janela não encontrado (" + std::string(kModuleFile) + ")");
  auto module = platform::SharedModule::Open(*path);
  if (!module) return std::unexpected(module.error());
  auto factory = reinterpret_cast<Factory>(module->Symbol(kFactorySymbol));
  if (!factory) return std::unexpected(platform::PathText(*path) + ": sem o ponto de entrada da janela");
  std::string error;
  std::unique_ptr<Application> app(factory(info, error));
  if (!app) return std::unexpected(error.empty() ? "o shell da janela não devolveu nenhuma aplicação" : error);
  // The module is never unmapped (see SharedModule), so the application's
  // code stays valid for as long as the object lives.
  return app;
}

}  // namespace limpera::shell
