#include "platform/shared_module.h"

#include <utility>

#include "platform/files.h"
#include "platform/win/wide_text.h"

namespace limpera::platform {

std::expected<SharedModule, std::string> SharedModule::Open(const std::filesystem::path& path) {
  // Dependencies are looked for beside the module, not in the current folder.
  HMODULE handle = ::LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!handle) return std::unexpected(PathText(path) + ": " + win::LastErrorText());
  return SharedModule(reinterpret_cast<void*>(handle));
}

SharedModule::SharedModule(SharedModule&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// The module is never unloaded (threads it started may still run its code
// at exit): dropping the handle is all destruction does.
SharedModule& SharedModule::operator=(SharedModule&& other) noexcept {
  if (this != &other) handle_ = std::exchange(other.handle_, nullptr);
  return *this;
}

SharedModule::~SharedModule() = default;

void* SharedModule::Symbol(const char* name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace limpera::platform
