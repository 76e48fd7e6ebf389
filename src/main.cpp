// limpera: maintenance of PostgreSQL databases through a local web page.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_mode.h"
#include "app/logging.h"
#include "app/options.h"
#include "app/run_modes.h"
#include "platform/memory_pools.h"
#include "platform/self_process.h"
#include "platform/signals.h"
#include "update/update_wait.h"
#include "version/version.h"

int main(int argc, char** argv) {
  using namespace limpera;
  // Before any thread: every thread allocates from the pools set here.
  platform::LimitMemoryPools();
  // A client that disconnects mid-reply must not kill the process.
  platform::IgnoreBrokenPipe();

  platform::UseUtf8Console();

  const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  // The updater script starts the program again only to wait for it to end.
  if (auto waited = update::RunUpdateWait(args)) return *waited;
  auto options = app::ParseOptions(args, std::cerr);
  if (!options) return options.error();
  if (options->version) {
    std::printf("limpera versão %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }

  if (options->command != app::Command::None) return app::RunCommand(*options);

  app::SetupLogging();
  const bool openBrowser = options->browser || options->web;
  if (!openBrowser && !options->noBrowser) return app::RunWindowMode(options->host, options->port);
  return app::RunServerMode(options->host, options->port,
                            openBrowser ? app::PageOpener::Browser : app::PageOpener::None);
}
