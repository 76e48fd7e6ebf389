/*
 * Owns a handle from dlopen(): Open creates it, moves hand it on, and the destructor gives it
 * back, while Symbol looks names up in it. A null handle marks an object that was moved from.
 */
#include "platform/shared_module.h"

#include <dlfcn.h>

#include <utility>

namespace limpera::platform {

std::expected<SharedModule, std::string> SharedModule::Open(const std::filesystem::path& path) {
  // RTLD_NODELETE: GTK and WebKit start threads and register types that
  // must never see their code unmapped.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    // dlerror() may return null, hence the fallback text.
    const char* why = ::dlerror();
    return std::unexpected(path.string() + ": " + (why ? why : "não foi possível carregar"));
  }
  return SharedModule(handle);
}

SharedModule::SharedModule(SharedModule&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedModule& SharedModule::operator=(SharedModule&& other) noexcept {
  if (this != &other) {
    if (handle_) ::dlclose(handle_);
    // Emptying the source leaves one owner, so the handle is closed once.
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedModule::~SharedModule() {
  if (handle_) ::dlclose(handle_);
}

void* SharedModule::Symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace limpera::platform
