#pragma once
// Downloading, verifying and handing over to a newer release.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/self_process.h"
#include "settings/settings_store.h"
#include "update/download.h"
#include "update/endpoint.h"

namespace limpera::update {

struct ApplyContext {
  Endpoint endpoint{};
  // Receives pending_update_path just before the updater starts.
  const settings::SettingsStore& store;
  // The version of the running program: only a newer one is installed.
  std::string runningVersion{};
  // The program to replace; empty when it could not be found.
  std::filesystem::path executable{};
  // Windows: where the installer puts the new program (the file named like
  // the executable in Programs\limpera under LOCALAPPDATA).
  std::filesystem::path installedProgram{};
  // The update folder (created when missing).
  std::filesystem::path updateDir{};
  // The process the updater waits for, and how it is told from a later one
  // with the same pid.
  int waitPid = 0;
  std::string waitStart{};
  // The arguments the new program is started with.
  std::vector<std::string> restartArgs{};
  // The interpreter of the updater script, and which script it reads: the
  // /bin/sh form that swaps the executable, or the Windows command form
  // that runs the installer (the download then ends in ".exe").
  std::filesystem::path shell = "/bin/sh";
  platform::ScriptLanguage language = platform::ScriptLanguage::PosixShell;
  std::uint64_t maxDownloadBytes = kMaxDownloadBytes;
};

// The context of this process: the configured endpoint, its version, its
// own executable, pid and start time, DataDir()/"update", the installed
// program's place beside DataDir(), the system's command interpreter, and
// as restart arguments none (window mode) when a display is set, otherwise
// the ones it was started with.
ApplyContext ThisProcessApplyContext(const settings::SettingsStore& store);

// The update folder: created with missing parents, private to the user,
// and tried for writing. Error: the system's text.
std::expected<std::filesystem::path, std::string> UpdateWorkDir(const std::filesystem::path& dir);

// The reply of POST /api/update/apply: {"ok": true, "restarting": true,
// "version"} once the verified download waits in the update folder and the
// updater script runs (it acts when this process has ended; the caller shuts
// the program down), or {"ok": false, "error"}. Before any download it
// refuses a release that is not newer than runningVersion ("A versão X não
// é mais nova que a versão em uso (Y); a atualização foi recusada."), an
// executable folder this user cannot write ("Esta instalação é gerida pelo
// sistema; atualize pelo gerenciador de pacotes.") and an installer address
// that is not https:. A failure never touches the
// executable; partial files are removed, a verified download is kept for
// the next attempt. Runs on the caller's thread for as long as the download.
nlohmann::json Apply(const ApplyContext& ctx);

}  // namespace limpera::update
