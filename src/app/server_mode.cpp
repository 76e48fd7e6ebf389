#include <cstdio>
#include <expected>
#include <optional>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/process_end.h"
#include "app/run_modes.h"
#include "app/server.h"
#include "platform/data_dir.h"
#include "platform/open_url.h"
#include "platform/signals.h"
#include "run/run_owner.h"
#include "version/version.h"

namespace limpera::app {
namespace {

// The page's shutdown request runs its callback on a timer thread, which
// may fire after the run mode returned: the callback reaches the signal
// watch only through this guard, emptied before the watch goes.
struct WakeTarget {
  std::mutex mu;
  platform::SignalWatch* watch = nullptr;
};

}  // namespace

int RunServerMode(const std::string& host, int port, PageOpener opener) {
  // Before any thread exists, so every thread inherits the blocked signals.
  platform::SignalWatch signals;
  // Outlives the server: its requests start runs on it.
  run::RunOwner runs;

  auto launched = Server::Launch(host, port, session::StoresIn(platform::DataDir()), nullptr, &runs);
  if (!launched) {
    std::fprintf(stderr, "Erro ao iniciar servidor em %s:%d: %s\n", host.c_str(), port, launched.error().c_str());
    return 1;
  }
  Server& server = **launched;
  // The shutdown request ends the process the way a signal does: it wakes
  // this thread, which ends the run first and then the server.
  auto wake = std::make_shared<WakeTarget>();
  wake->watch = &signals;
  server.State()->SetOnShutdown([wake] {
    std::lock_guard lock(wake->mu);
    if (wake->watch) wake->watch->Wake();
  });
  const std::string url = server.URL();

  // The serving task's result: a slot of one, written once, never waited on
  // by the writer.
  std::optional<std::expected<void, std::string>> served;
  std::mutex servedMu;
  std::thread serving([&] {
    auto result = server.Serve();
    {
      std::lock_guard lock(servedMu);
      served = std::move(result);
    }
    signals.Wake();
  });

  std::printf("\n  limpera v%.*s — Servidor ativo\n", static_cast<int>(kVersion.size()), kVersion.data());
  std::printf("  Abrindo: %s\n", url.c_str());
  const bool exposed = !server.Loopback();
  if (exposed) std::printf("  Escutando em: %s\n", server.BoundAddress().c_str());
  std::printf("  (feche esta janela para encerrar o servidor)\n\n");
  std::fflush(stdout);
  if (exposed) {
    std::fprintf(stderr,
                 "Aviso: %s não é um endereço de loopback: a API do limpera fica exposta à rede "
                 "(protegida apenas pelo token).\n",
                 server.BoundAddress().c_str());
    std::fflush(stderr);
  }

  // The address carries the token: it goes through a private page, never
  // onto a command line.
  // A browser that does not open (none installed, or Chromium refusing to
  // run as root) leaves the server as headless mode is: said, with the
  // address to open by hand.
  if (opener == PageOpener::Browser) {
    platform::OpenURLPrivatelyWatched(url, platform::PrivatePageDir(), [url](const std::string& why) {
      spdlog::info("Navegador não abriu: {}; o servidor continua no endereço impresso", why);
      std::fprintf(stderr, "limpera: o navegador não abriu (%s).\n  Abra este endereço: %s\n", why.c_str(),
                   url.c_str());
      std::fflush(stderr);
    });
  }
  if (opener == PageOpener::AppWindow && !platform::OpenAppWindow(url, platform::PrivatePageDir())) {
    spdlog::info("Janela do navegador indisponível; abrindo o navegador padrão");
    platform::OpenURLPrivately(url, platform::PrivatePageDir());
  }

  // A signal, the shutdown request, a broken watch, or the end of serving.
  signals.Wait();
  {
    std::lock_guard lock(wake->mu);
    wake->watch = nullptr;
  }
  EndRunsAndSessions(runs);
  // Nothing waits on a server any more: the requests in progress end at
  // once, and the close does not wait on a silent network.
  server.Close();
  serving.join();
  int status = 0;
  {
    std::lock_guard lock(servedMu);
    if (served && !served->has_value()) {
      spdlog::info("Servidor encerrado com erro: {}", served->error());
      status = 1;
    }
  }
  return status;
}

}  // namespace limpera::app
