#include "update/apply.h"

#include <spdlog/spdlog.h>

#include "platform/data_dir.h"
#include "platform/files.h"
#include "platform/self_process.h"
#include "update/command_script.h"
#include "update/manifest.h"
#include "update/obtain_verified.h"
#include "update/updater_launch.h"
#include "update/updater_script.h"
#include "update/version_compare.h"
#include "version/version.h"

namespace limpera::update {
namespace {

constexpr const char* kInstallerStem = ".limpera-setup-";

nlohmann::json failure(const std::string& message) { return {{"ok", false}, {"error", message}}; }

// The error code overload keeps a failed removal from throwing, so cleanup cannot hide the error
// being reported.
void removeQuietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Writes the script whole (0700, never through a link planted in its place).
std::expected<void, std::string> writeScript(const std::filesystem::path& path, const std::string& text) {
  // Truncate replaces a script left by an earlier attempt. Any failure after this point removes
  // the file, so a half-written script is never left to be run.
  auto file = platform::OutputFile::Open(path, platform::OpenMode::Truncate, platform::FileAccess::OwnerExecutable);
  if (!file) {
    spdlog::info("[update] falha ao criar o atualizador: {}", file.error());
    return std::unexpected(file.error());
  }
  if (auto written = file->Write(text); !written) {
    (void)file->Close();
    removeQuietly(path);
    spdlog::info("[update] falha ao escrever o atualizador: {}", written.error());
    return std::unexpected(written.error());
  }
  // Close is checked as well as Write, because a write error may only show up when the file is
  // closed.
  if (auto closed = file->Close(); !closed) {
    removeQuietly(path);
    spdlog::info("[update] falha ao fechar o atualizador: {}", closed.error());
    return std::unexpected(closed.error());
  }
  return {};
}

}  // namespace

ApplyContext ThisProcessApplyContext(const settings::SettingsStore& store) {
  ApplyContext ctx{.endpoint = ConfiguredEndpoint(), .store = store, .runningVersion = std::string(kVersion)};
  if (auto exe = platform::ExecutablePath()) ctx.executable = *exe;
  const auto dataDir = platform::DataDir();
  ctx.updateDir = dataDir / "update";
  if (!ctx.executable.empty()) ctx.installedProgram = dataDir.parent_path() / "Programs" / "limpera" / ctx.executable.filename();
  ctx.waitPid = platform::CurrentPid();
  ctx.waitStart = platform::ProcessStartTime(ctx.waitPid);
  const auto interpreter = platform::SystemCommandInterpreter();
  ctx.shell = interpreter.program;
  ctx.language = interpreter.language;
  // With a display the new program opens its window, as a fresh start would;
  // without one it serves again the way the user started it.
  if (!platform::HasDisplay()) ctx.restartArgs = platform::CommandLineArgs();
  return ctx;
}

std::expected<std::filesystem::path, std::string> UpdateWorkDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(platform::PathText(dir) + ": " + ec.message());
  if (!platform::EnsurePrivateFolder(dir)) return std::unexpected(platform::PathText(dir) + ": não é uma pasta");
  if (auto problem = platform::FolderWriteProblem(dir); !problem.empty()) return std::unexpected(problem);
  return dir;
}

nlohmann::json Apply(const ApplyContext& ctx) {
  spdlog::info("[update] aplicação de atualização iniciada");
  auto manifest = FetchManifest(ctx.endpoint);
  if (!manifest) {
    spdlog::info("[update] falha ao consultar o manifest: {}", manifest.error());
    return failure(manifest.error());
  }
  // Only the page's button looks at "available": a request of its own must
  // not put an older release (or the same one) in place of this one.
  if (VersionCmp(manifest->version, ctx.runningVersion) <= 0) {
    spdlog::info("[update] versão {} não é mais nova que a versão em uso {}; recusada", manifest->version,
                 ctx.runningVersion);
    return failure("A versão " + manifest->version + " não é mais nova que a versão em uso (" + ctx.runningVersion +
                   "); a atualização foi recusada.");
  }
  if (ctx.executable.empty()) return failure("Não foi possível localizar o executável.");

  // A program installed by the system's package manager is updated by it;
  // nothing is downloaded for a folder this user cannot write anyway.
  const auto exeDir = ctx.executable.parent_path();
  if (auto problem = platform::FolderWriteProblem(exeDir); !problem.empty()) {
    spdlog::info("[update] pasta do executável sem permissão de escrita: {}", problem);
    return failure("Esta instalação é gerida pelo sistema; atualize pelo gerenciador de pacotes.");
  }
  if (!manifest->exe_url.starts_with("https://")) {
    spdlog::info("[update] endereço do instalador recusado (não é HTTPS): {}", manifest->exe_url);
    return failure("O endereço do instalador não usa HTTPS; a atualização foi recusada.");
  }

  auto dir = UpdateWorkDir(ctx.updateDir);
  if (!dir) {
    spdlog::info("[update] falha ao criar a pasta de atualização: {}", dir.error());
    return failure("Não foi possível criar a pasta de atualização: " + dir.error());
  }
  const bool windows = ctx.language == platform::ScriptLanguage::WindowsCommand;
  const auto installer = *dir / (kInstallerStem + manifest->version + (windows ? ".exe" : ""));
  spdlog::info("[update] versão alvo={} executável={} pasta={}", manifest->version,
               platform::PathText(ctx.executable), platform::PathText(*dir));

  const DownloadOptions options{
      .caFile = ctx.endpoint.caFile, .timeout = ctx.endpoint.downloadTimeout, .maxBytes = ctx.maxDownloadBytes};
  if (auto verified = ObtainVerified(manifest->exe_url, installer, manifest->sha256, options); !verified) {
    spdlog::info("[update] falha ao preparar o instalador: {}", verified.error());
    removeQuietly(installer);
    auto part = installer;
    part += ".part";
    removeQuietly(part);
    return failure(verified.error());
  }

  const auto script = *dir / (windows ? kCommandScriptName : kUpdaterScriptName);
  UpdaterLaunch launch{.interpreter = ctx.shell, .language = ctx.language, .script = script};
  std::string text;
  if (windows) {
    auto handover = BuildCommandHandover({.installerName = platform::PathText(installer.filename()),
                                          .executable = ctx.executable,
                                          .installed = ctx.installedProgram,
                                          .waitPid = ctx.waitPid,
                                          .waitStart = ctx.waitStart});
    if (!handover) {
      spdlog::info("[update] falha ao criar o atualizador: {}", handover.error());
      return failure("Não foi possível preparar o atualizador: " + handover.error());
    }
    text = std::move(handover->script);
    launch.environment = std::move(handover->environment);
  } else {
    text = BuildUpdaterScript({.installer = installer,
                               .executable = ctx.executable,
                               .waitPid = ctx.waitPid,
                               .waitStart = ctx.waitStart,
                               .restartArgs = ctx.restartArgs});
  }
  if (auto written = writeScript(script, text); !written)
    return failure("Não foi possível preparar o atualizador: " + written.error());

  settings::Prefs prefs = ctx.store.LoadPrefs();
  prefs.pendingUpdatePath = platform::PathText(installer);
  ctx.store.SavePrefs(prefs);

  if (auto started = StartUpdater(launch); !started) {
    removeQuietly(script);
    spdlog::info("[update] falha ao iniciar o atualizador: {}", started.error());
    return failure("Não foi possível iniciar o atualizador: " + started.error());
  }
  spdlog::info("[update] atualização {} preparada — o instalador rodará ao reiniciar o app", manifest->version);
  return {{"ok", true}, {"restarting", true}, {"version", manifest->version}};
}

}  // namespace limpera::update
