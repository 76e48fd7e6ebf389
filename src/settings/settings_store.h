#pragma once
// The saved connection (".limpera-conf") and the preferences
// (".limpera-prefs") in the data folder. Each file holds the record's JSON
// sealed by platform::Protector, written whole with permissions 0600.
// Nothing is cached: every load reads the file again. Failures never throw;
// they are logged (texts below) and answered with "nothing saved". A file
// that can never be opened again (damaged, truncated, or sealed under a key
// that is gone or was replaced) is kept beside as "<name>.bad" and reads as
// absent from then on; no save ever overwrites it.
#include <filesystem>
#include <optional>

#include "platform/protect.h"
#include "settings/prefs.h"
#include "settings/saved_settings.h"

namespace limpera::settings {

inline constexpr const char* kSettingsFileName = ".limpera-conf";
inline constexpr const char* kPrefsFileName = ".limpera-prefs";

class SettingsStore {
 public:
  // `folder` is created (0700, see platform::EnsurePrivateFolder) on save when missing.
  SettingsStore(std::filesystem::path folder, platform::Protector protector);

  // Nothing when the file is missing or unreadable (no log line); when it
  // does not open or decode, logs "Falha ao carregar configurações salvas: <erro>"
  // and gives nothing (and keeps it aside when it never will open).
  std::optional<SavedSettings> Load() const;

  // True when the file was written. False without a log line when the record
  // cannot be encoded or the folder cannot be created; false with
  // "Falha ao salvar configurações: <erro>" when protection or writing fails.
  // On failure the earlier file is left as it was. A damaged key file is
  // replaced (kept as ".bad"), so saving works again.
  bool Save(const SavedSettings& s) const;

  // The empty record when the file is missing or unreadable (no log line),
  // when it does not open ("Falha ao carregar prefs: <erro>") or does not
  // decode ("Falha ao carregar prefs (formato): <erro>").
  Prefs LoadPrefs() const;

  // As Save, with the log line "Falha ao salvar prefs: <erro>".
  bool SavePrefs(const Prefs& p) const;

  const std::filesystem::path& Folder() const { return folder_; }

  // Where the key that seals these files is kept (the keyring, the key
  // file, DPAPI); may ask the keyring, within its time limit.
  platform::KeyStorage KeyStorage() const { return protector_.Storage(); }

 private:
  std::filesystem::path folder_;
  platform::Protector protector_;
};

}  // namespace limpera::settings
