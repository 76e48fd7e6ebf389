#include "settings/settings_store.h"

#include <spdlog/spdlog.h>

#include "platform/data_dir.h"
#include "settings/data_folder.h"
#include "settings/whole_file.h"

namespace limpera::settings {
namespace {

// The folder is made before protecting because the user's key file lives in
// it; a folder that cannot be made is a silent false, as for any save.
bool sealAndWrite(const std::filesystem::path& folder, const char* name, const platform::Protector& protector,
                  const std::string& json, const char* failureLine) {
  if (!EnsureFolder(folder)) return false;
  auto sealed = protector.Protect(json);
  if (!sealed) {
    spdlog::info(fmt::runtime(failureLine), sealed.error());
    return false;
  }
  if (auto written = WriteFileWhole(folder / name, *sealed, 0600); !written) {
    spdlog::info(fmt::runtime(failureLine), written.error());
    return false;
  }
  return true;
}

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path folder, platform::Protector protector)
    : folder_(std::move(folder)), protector_(std::move(protector)) {}

SettingsStore SettingsStore::ForUser() {
  return SettingsStore(platform::DataDir(), platform::Protector(platform::DefaultProtectKeySource()));
}

std::optional<SavedSettings> SettingsStore::Load() const {
  auto sealed = ReadFileWhole(folder_ / kSettingsFileName);
  if (!sealed) return std::nullopt;
  auto plain = protector_.Unprotect(*sealed);
  if (!plain) {
    spdlog::info("Falha ao carregar configurações salvas: {}", plain.error());
    return std::nullopt;
  }
  auto s = DecodeSavedSettings(*plain);
  if (!s) {
    spdlog::info("Falha ao carregar configurações salvas: {}", s.error());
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
  auto sealed = ReadFileWhole(folder_ / kPrefsFileName);
  if (!sealed) return {};
  auto plain = protector_.Unprotect(*sealed);
  if (!plain) {
    spdlog::info("Falha ao carregar prefs: {}", plain.error());
    return {};
  }
  auto p = DecodePrefs(*plain);
  if (!p) {
    spdlog::info("Falha ao carregar prefs (formato): {}", p.error());
    return {};
  }
  return *p;
}

bool SettingsStore::SavePrefs(const Prefs& p) const {
  return sealAndWrite(folder_, kPrefsFileName, protector_, EncodePrefs(p), "Falha ao salvar prefs: {}");
}

std::optional<SavedSettings> Load() { return SettingsStore::ForUser().Load(); }
bool Save(const SavedSettings& s) { return SettingsStore::ForUser().Save(s); }
Prefs LoadPrefs() { return SettingsStore::ForUser().LoadPrefs(); }
bool SavePrefs(const Prefs& p) { return SettingsStore::ForUser().SavePrefs(p); }

}  // namespace limpera::settings
