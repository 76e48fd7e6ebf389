#pragma once
// Loading a shared module (a .so) at run time, and finding files that are
// installed beside the executable.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace limpera::platform {

// Owns one loaded module. The module stays mapped for the rest of the
// process even after this object goes (objects and threads it created may
// outlive their owner's scope at exit), so destruction only drops the handle.
class SharedModule {
 public:
  // Loads `path` with every symbol resolved now and kept local to it. The
  // error names the path and the loader's reason.
  static std::expected<SharedModule, std::string> Open(const std::filesystem::path& path);

  SharedModule(SharedModule&& other) noexcept;
  SharedModule& operator=(SharedModule&& other) noexcept;
  SharedModule(const SharedModule&) = delete;
  SharedModule& operator=(const SharedModule&) = delete;
  ~SharedModule();

  // The address of an exported symbol, or nullptr when there is none.
  void* Symbol(const char* name) const;

 private:
  explicit SharedModule(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The running executable's own folder (symbolic links resolved); empty
// when the system cannot tell.
std::filesystem::path ExecutableDir();

// The first existing file among <exe dir>/../<relative> (an installed tree:
// bin/ beside lib/ and share/) and <exe dir>/<relative> (a build tree);
// nothing when neither exists.
std::optional<std::filesystem::path> FindBesideExecutable(const std::filesystem::path& relative);

}  // namespace limpera::platform
