#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/process_end.h"
#include "app/run_modes.h"
#include "platform/data_dir.h"
#include "platform/files.h"
#include "platform/open_url.h"
#include "platform/shared_module.h"
#include "session/app_state.h"
#include "api/front_door.h"
#include "api/host_check.h"
#include "run/run_owner.h"
#include "shell/load_shell.h"
#include "version/version.h"

namespace limpera::app {

int RunWindowMode(const std::string& host, int port) {
  if (!shell::ShellModuleInstalled() && platform::AppWindowAvailable()) {
    spdlog::info("Módulo da janela ausente; a página abre numa janela do navegador em modo aplicativo");
    return RunServerMode(host, port, PageOpener::AppWindow);
  }
  auto state = session::NewAppState(session::StoresIn(platform::DataDir()));
  // Outlives the window and its requests, which start runs on it.
  run::RunOwner runs;
  api::FrontDoor handler{state, api::Routes(), &runs};

  shell::AppInfo info;
  info.name = "limpera";
  info.description = "Manutenção PostgreSQL";
  info.contentHost = std::string(api::kShellContentHost);
  info.handler = handler;
  info.openExternal = [](const std::string& url) { platform::OpenURL(url); };
  if (auto icon = platform::FindBesideExecutable("share/icons/hicolor/256x256/apps/limpera.png"))
    info.iconFile = platform::PathText(*icon);

  auto app = shell::LoadShell(info);
  if (!app) {
    spdlog::critical("Falha ao iniciar a aplicação: {} (--browser e --no-browser funcionam sem tela)", app.error());
    return 1;
  }
  shell::Application& shell = **app;
  // The shutdown request's timer thread hands the destruction to the
  // user-interface thread and waits for it. The timer may fire after the
  // user closed the window, so the callback reaches the application only
  // through this guard, which is emptied before the application goes.
  struct Target {
    std::mutex mu;
    shell::Application* app;
  };
  auto target = std::make_shared<Target>();
  target->app = &shell;
  state->SetOnShutdown([target] {
    std::lock_guard lock(target->mu);
    if (target->app) target->app->Destroy();
  });

  shell::WindowSettings window;
  window.title = fmt::format("limpera v{} — Manutenção PostgreSQL", kVersion);
  window.width = 1260;
  window.height = 860;
  window.minWidth = 960;
  window.minHeight = 680;  // start address: the default, "/"
  shell.CreateWindow(window);

  auto ran = shell.Run();
  state->SetOnShutdown(nullptr);
  {
    std::lock_guard lock(target->mu);
    target->app = nullptr;
  }
  state->BeginClosing();
  EndRunsAndSessions(runs);
  if (!ran) {
    spdlog::critical("Falha ao iniciar a aplicação: {}", ran.error());
    return 1;
  }
  return 0;
}

}  // namespace limpera::app
