#include "settings/settings_store.h"

#include <spdlog/spdlog.h>

#include "settings/damaged_file.h"
#include "platform/files.h"

namespace limpera::settings {
namespace {

// Before a save replaces a file, one that cannot be opened under the user's
// key (damaged, or sealed under a key that was lost or replaced) is kept
// aside: the user may still recover it, and the save must not destroy it.
// False when it could not be kept (the save then does not happen).
bool keepUnopenable(const std::filesystem::path& file, const platform::Protector& protector) {
  const auto seen = platform::IdentityOf(file);
  if (!seen) return true;
  auto sealed = platform::ReadWholeFile(file);
  if (!sealed) return true;
  auto plain = protector.Unprotect(*sealed);
  if (plain || !plain.error().permanent) return true;
  return KeepDamaged(file, seen);
}

// The folder is made before protecting because the user's key file lives in
// it; a folder that cannot be made is a silent false, as for any save.
bool sealAndWrite(const std::filesystem::path& folder, const char* name, const platform::Protector& protector,
                  const std::string& json, const char* failureLine) {
  if (!platform::EnsurePrivateFolder(folder)) return false;
  auto sealed = protector.Protect(json);
  if (!sealed) {
    spdlog::info(fmt::runtime(failureLine), sealed.error());
    return false;
  }
  if (!keepUnopenable(folder / name, protector)) {
    spdlog::info(fmt::runtime(failureLine), "o arquivo anterior não abre e não pôde ser guardado");
    return false;
  }
  if (auto written = platform::ReplaceFileAtomically(folder / name, *sealed, platform::FileAccess::OwnerOnly); !written) {
    spdlog::info(fmt::runtime(failureLine), written.error());
    return false;
  }
  return true;
}

// Reads and opens a sealed file. Nothing, without a log line, when it is
// missing or unreadable; nothing, with `openLine` logged, when it does not
// open, and then, when it never will, it is kept aside as ".bad" and reads as
// absent from now on.
std::optional<std::string> openSealed(const std::filesystem::path& file, const platform::Protector& protector,
                                      const char* openLine) {
  const auto seen = platform::IdentityOf(file);
  auto sealed = platform::ReadWholeFile(file);
  if (!sealed) return std::nullopt;
  auto plain = protector.Unprotect(*sealed);
  if (!plain) {
    spdlog::info(fmt::runtime(openLine), plain.error().message);
    if (plain.error().permanent) KeepDamaged(file, seen);
    return std::nullopt;
  }
  return std::move(*plain);
}

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path folder, platform::Protector protector)
    : folder_(std::move(folder)), protector_(std::move(protector)) {}

std::optional<SavedSettings> SettingsStore::Load() const {
  const auto file = folder_ / kSettingsFileName;
  const auto seen = platform::IdentityOf(file);
  auto plain = openSealed(file, protector_, "Falha ao carregar configurações salvas: {}");
  if (!plain) return std::nullopt;
  auto s = DecodeSavedSettings(*plain);
  if (!s) {
    spdlog::info("Falha ao carregar configurações salvas: {}", s.error());
    KeepDamaged(file, seen);
    return std::nullopt;
  }
  return *s;
}

bool SettingsStore::Save(const SavedSettings& s) const {
  auto json = EncodeSavedSettings(s);
  if (!json) return false;
  return sealAndWrite(folder_, kSettingsFileName, protector_, *json, "Falha ao salvar configurações: {}");
}

Prefs SettingsStore::LoadPrefs() const {
  const auto file = folder_ / kPrefsFileName;
  const auto seen = platform::IdentityOf(file);
  auto plain = openSealed(file, protector_, "Falha ao carregar prefs: {}");
  if (!plain) return {};
  auto p = DecodePrefs(*plain);
  if (!p) {
    spdlog::info("Falha ao carregar prefs (formato): {}", p.error());
    KeepDamaged(file, seen);
    return {};
  }
  return *p;
}

bool SettingsStore::SavePrefs(const Prefs& p) const {
  return sealAndWrite(folder_, kPrefsFileName, protector_, EncodePrefs(p), "Falha ao salvar prefs: {}");
}


}  // namespace limpera::settings
