#include "settings/damaged_file.h"

#include <spdlog/spdlog.h>

#include "platform/set_aside.h"

namespace limpera::settings {

bool KeepDamaged(const std::filesystem::path& file, const std::optional<platform::FileIdentity>& seen) {
  const auto now = platform::IdentityOf(file);
  if (!now) return true;              // already gone (another reader kept it)
  if (now != seen) return true;       // replaced since it was read: not the damaged one
  auto aside = platform::SetAside(file);
  if (!aside) {
    spdlog::info("Falha ao guardar arquivo danificado: {}", aside.error());
    return false;
  }
  spdlog::info("Arquivo danificado guardado como {}", aside->string());
  return true;
}

}  // namespace limpera::settings
