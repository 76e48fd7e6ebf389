#pragma once
// A saved file that can never be opened again (damaged, sealed under a lost
// key) is kept beside as ".bad" instead of being overwritten by the next
// save: the program treats it as absent, the user can still recover it.
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace limpera::settings {

// Which file a name stands for right now. Files here are replaced by rename,
// so a replacement always has another identity.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Nothing when the name does not exist (or cannot be examined).
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& file);

// Moves `file` aside (platform::SetAside) if it is still the file `seen`
// when it was read, so a good file saved meanwhile is never moved. Logs
// "Arquivo danificado guardado como <path>" or why it could not be kept.
// True when the damaged file no longer stands under its name.
bool KeepDamaged(const std::filesystem::path& file, const std::optional<FileIdentity>& seen);

}  // namespace limpera::settings
