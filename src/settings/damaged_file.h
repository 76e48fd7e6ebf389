#pragma once
// A saved file that can never be opened again (damaged, sealed under a lost
// key) is kept beside as ".bad" instead of being overwritten by the next
// save: the program treats it as absent, the user can still recover it.
#include <filesystem>
#include <optional>

#include "platform/files.h"

namespace limpera::settings {

// Moves `file` aside (platform::SetAside) if it is still the file `seen`
// (platform::IdentityOf) when it was read, so a good file saved meanwhile is
// never moved. Logs "Arquivo danificado guardado como <path>" or why it
// could not be kept. True when the damaged file no longer stands under its
// name.
bool KeepDamaged(const std::filesystem::path& file, const std::optional<platform::FileIdentity>& seen);

}  // namespace limpera::settings
